// File names as a site holds them, every kind of task: the file must reach
// the drive under exactly its name, whatever characters the name holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace driveferry::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string LongName() {
  std::string name;
  while (name.size() < 190) name += "Größe ";
  return name + "Ende.bin";  // about 200 bytes, under the 255 a file name may have
}

TEST(NamesTest, EveryNameArrivesAsItIs) {
  struct Name {
    std::string save_path;
    std::string objname;
  };
  const std::vector<Name> names = {
      {"Fotos #1", "Bild #2.jpg"},
      {"50% off", "100% Rabatt.pdf"},
      {"Fragen?", "Was?.txt"},
      {"looks encoded", "a%20b%2Fc.jpg"},
      {"dots", "%2e%2e"},
      {"Été à Paris", "Plage – été 日本語.jpg"},
      {"Tom & Jerry", "+ Co; a=b, @home $5 (1) [2] {3} ~4 !.mp4"},
      {"long", LongName()},
      {"nested/deeper", "name with  two  blanks .txt"},
  };
  Scenario s;
  std::vector<int64_t> ids;
  uint32_t seed = 1;
  for (const Name& n : names) {
    ids.push_back(s.AddSingle("single/" + n.save_path, n.objname, Bytes(10'000, seed++)));
    ids.push_back(s.AddRemote("remote/" + n.save_path, n.objname, Bytes(20'000, seed++)));
    ids.push_back(s.AddChunks("chunks/" + n.save_path, n.objname,
                              {Bytes(kFragment, seed++), Bytes(1000, seed++)}));
    ids.push_back(s.AddLarge("large/" + n.save_path, n.objname, Bytes(30'000, seed++)));
  }
  ASSERT_TRUE(s.StartEmulator());
  WorkerConfig w;
  w.taskNum = 4;
  w.duration = 0;
  ASSERT_TRUE(s.StartWorker(w));
  EXPECT_TRUE(s.WaitForReports(120s));

  const Json status = s.Status();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Json* t = Scenario::Task(status, ids[i]);
    ASSERT_NE(t, nullptr);
    SCOPED_TRACE((*t)["target"].get<std::string>());
    EXPECT_EQ(Scenario::Reports(status, ids[i]), std::vector<std::string>{"success"});
    ASSERT_FALSE((*t)["uploaded"].is_null()) << "nothing stored under the name";
    EXPECT_EQ((*t)["uploaded"]["path"], (*t)["target"]);
  }
  // Nothing stored anywhere else.
  EXPECT_EQ(status["uploads"].size(), ids.size());
  s.CheckCommon();
}

}  // namespace
}  // namespace driveferry::testing
