// ufdk provision keeps its drives' rows in the default SQLite records: the
// serials continue from run to run, and no secret reaches a record.
#include "provision/provision_fixture.h"

namespace ufdk::tooltest {
namespace {

class ProvisionRecords : public ProvisionSession {
 protected:
  std::filesystem::path database() const { return data_home() / "ufdk" / "records.db"; }
  nlohmann::json rows() {
    const auto listed = ufdk({"--json", "records", "list"});
    EXPECT_TRUE(listed.ok()) << listed;
    return listed.json();
  }
};

TEST_F(ProvisionRecords, TwoRunsContinueTheSerialsInTheDefaultDatabase) {
  recipe_["serial"].erase("state");
  const std::string recipe = write_recipe(recipe_);
  const auto first = provision(create_drives(2), standard_options(), recipe);
  ASSERT_TRUE(first.ok()) << first;
  ASSERT_TRUE(std::filesystem::exists(database()));  // created on first use
  std::filesystem::remove(path("report.json"));      // a report is never overwritten
  const auto second = provision(create_drives(1, "64M", 2), standard_options(), recipe);
  ASSERT_TRUE(second.ok()) << second;

  const auto all = rows();
  ASSERT_EQ(all.size(), 3u) << all.dump(1);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].at("serial"), "SN00000" + std::to_string(i + 1));
    EXPECT_EQ(all[i].at("result"), "passed");
  }
  EXPECT_EQ(report().at("drives").at(0).at("serial"), "SN000003");
  const std::string bytes = read_file(database());
  EXPECT_EQ(bytes.find(kLunPassword), std::string::npos);
  EXPECT_EQ(bytes.find(kLunHint), std::string::npos);
}

TEST_F(ProvisionRecords, AStateFileStillNumbersAndRowsAreWrittenUnlessRecordsAreOff) {
  const auto kept = provision(create_drives(1), standard_options());
  ASSERT_TRUE(kept.ok()) << kept;
  EXPECT_EQ(rows().at(0).at("serial"), "SN000001");

  auto off = standard_options();
  off.insert(off.end(), {"--records", "none"});
  std::filesystem::remove(path("report.json"));
  const auto none = provision(create_drives(1, "64M", 1), off);
  ASSERT_TRUE(none.ok()) << none;
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(report().at("drives").at(0).at("serial"), "SN000002");

  // Without a state file the numbers must come from somewhere.
  recipe_["serial"].erase("state");
  std::filesystem::remove(path("report.json"));
  const auto refused = provision(create_drives(1, "64M", 2), off, write_recipe(recipe_));
  EXPECT_EQ(refused.exit, 2) << refused;
  EXPECT_NE(refused.err.find("serial.state"), std::string::npos) << refused.err;
}

TEST_F(ProvisionRecords, AFailedDriveKeepsItsStepAndTheLibrarysReason) {
  recipe_["serial"].erase("state");
  const auto run = provision(create_drives(1, "16M"), standard_options(), write_recipe(recipe_));
  EXPECT_EQ(run.exit, 1) << run;
  const auto row = rows().at(0);
  EXPECT_EQ(row.at("result"), "failed");
  // Refused before any write: it took no number from the records.
  EXPECT_EQ(row.at("failed_step"), "check");
  EXPECT_EQ(row.at("serial"), "");
  EXPECT_FALSE(row.at("reason").get<std::string>().empty());
  EXPECT_FALSE(row.at("finished_at").get<std::string>().empty());
}

}  // namespace
}  // namespace ufdk::tooltest
