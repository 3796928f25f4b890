/*
 * Passes the command line unchanged to driveferry::Main, whose return value becomes the process's
 * exit status.
 */
#include "startup/startup.h"

int main(int argc, char** argv) { return driveferry::Main(argc, argv); }
