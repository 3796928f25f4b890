#include "startup.h"

int main() { return driveferry::Main(); }
