/*
 * Turns a task record into its JSON wire form, leaving `target` and `source` out.
 */
#include "emulator/task_record.h"

namespace driveferry::emulator {

nlohmann::json TaskRecord::ToWire() const {
  return {{"id", id},         {"task_name", task_name}, {"attr", attr_text},
          {"type", kind},     {"status", status},       {"addtime", addtime}};
}

}  // namespace driveferry::emulator
