// The bandwidth cap: one token bucket for every upload body of the process,
// whatever thread sends it. A body's bytes are taken from it in small slices
// as libcurl asks for them, and the slices are handed out in the order they
// were asked for, so uploads running at once share the cap evenly. Also
// counts the body bytes sent, capped or not, for the operator's figures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace driveferry::platform::rate_limit {

// Sets the cap in bytes per second for all uploads together; 0 or less: no
// cap. Takes effect for the next slice.
void SetLimit(int64_t bytes_per_second);
int64_t Limit();

// Before `n` body bytes go out: waits until the cap allows a slice of them
// and returns its size (1 to n; n when there is no cap). Returns at once,
// with the slice, when the worker's transfers are being ended (an abort),
// so that the transfer gets to its own stop check.
size_t Take(size_t n);

// Counts `n` body bytes handed to a connection.
void Sent(size_t n);
// Body bytes handed to connections since start.
int64_t BytesSent();

}  // namespace driveferry::platform::rate_limit
