// The task kinds, one row each: the record's "type" as the task server
// writes it, where the kind's files lie, which of its names are checked as
// plain names, and how its upload is planned. Dispatch, local paths, name
// checks and plans read the row; a new kind is a new row here (and, when
// no plan fits it, a plan of its own in local_plan.cpp), with its tests.
#pragma once

#include <string_view>

namespace driveferry::task {

// Where a kind's files lie.
enum class KindFiles {
  kBelowRoot,   // the storage root's public/uploads/<savePath>/<objname>
  kOriginPath,  // the full path in "originPath"
  kChunkFiles,  // the chunk files public/uploads/chunks/<obj_name>.chunk, in list order
};

// How a kind's upload is planned.
enum class KindPlan {
  kOneFile,  // one PUT up to 100 MiB, a session above
  kRanges,   // a session in ranges (per chunk file on Graph's grid, else 10 MiB)
};

struct TaskKind {
  std::string_view wire;
  KindFiles files;
  KindPlan plan;
  // "savePath" and "objname" are names below the storage root, with no
  // separator of their own; otherwise they may be paths.
  bool names_below_root;
};

// The kind whose wire name is `type`, byte for byte; null for any other.
const TaskKind* FindTaskKind(std::string_view type);

}  // namespace driveferry::task
