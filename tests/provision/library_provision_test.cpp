// Provisioning through the library's calls: the recipe's refusals, what a
// drive refuses before its first write, a run with its progress and record,
// a stopped run, and runs on two drives at once.
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "provision/source_cache.h"
#include "support/openssl_reference.h"
#include "support/virtual_drive_fixture.h"

namespace ufdk {
namespace {

using nlohmann::json;

constexpr char kDrive = 'E';

// Each call parses a fresh object, so a test can edit its copy freely. The first LUN has a private
// part and the second has none, so one password and one hint are enough secrets. The source path
// is relative and is resolved against the base() passed beside the recipe.
json plain_recipe() {
  return json::parse(R"({
    "hidden_sectors": 2048,
    "luns": [{"sectors": 20000, "private_sectors": 6000, "label": "PUBLIC0"},
             {"sectors": "rest", "label": "DATA1"}],
    "hidden_files": [{"name": "license.key", "source": "files/license.key"}]
  })");
}

// Reads the whole file as raw bytes, so comparing two results shows whether a drive image changed
// in between. A file that cannot be opened gives an empty string.
std::string image_bytes(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Feeds recipes to the library's C calls and keeps the outcome of the latest one in last_ and
// result_ for the test to look at. The helpers are public because a progress callback further down
// calls them through a fixture pointer, which protected access would not allow.
class LibraryProvision : public testing::VirtualDriveTest {
 public:
  void SetUp() override {
    std::filesystem::create_directories(temp_.path() / "files");
    // 7000 bytes are 13 full sectors of 512 and 344 bytes more, so the file takes 14 sectors of a
    // store.
    std::ofstream(temp_.path() / "files/license.key", std::ios::binary) << std::string(7000, 'k');
  }

  std::string base() const { return temp_.path().string(); }

  // Returns the refusal text, empty when the recipe is accepted; the call's return value goes to
  // last_. With letter 0 the recipe is judged by itself, while a drive letter also holds it
  // against that drive's size.
  std::string check(const json& recipe, char letter = 0) {
    char message[512] = {};
    const std::string text = recipe.dump();
    last_ = UFDK_CheckRecipe(text.c_str(), base().c_str(), letter, message, sizeof message);
    return message;
  }

  json provision(char letter, const json& recipe, const char* secrets, const char* serial,
                 UFDK_ProgressCallback progress = nullptr, void* context = nullptr) {
    std::string record(1 << 16, '\0');
    const std::string text = recipe.dump();
    last_ = UFDK_ProvisionDrive(letter, text.c_str(), base().c_str(), secrets, serial, progress,
                                context, record.data(), static_cast<uint32_t>(record.size()));
    // Taken directly after the call, before another library call can replace it.
    result_ = UFDK_GetLastResult();
    // Going through c_str() ends the text at its terminator, so the unused rest of the 65536 bytes
    // stays out of the parse. A record that is empty or not JSON throws here, which fails the
    // test.
    return json::parse(record.c_str());
  }

  // Starts at a value that is neither the 1 of success nor the 0 of refusal, so a test that made
  // no call cannot pass by accident.
  int last_ = -1;
  uint32_t result_ = 0;
};

TEST_F(LibraryProvision, ARecipeIsRefusedByTheFieldItGetsWrong) {
  EXPECT_EQ(check(plain_recipe()), "");
  EXPECT_EQ(last_, 1);
  // Just room: 14 sectors of data beside one of directory.
  json exact = plain_recipe();
  exact["hidden_sectors"] = 15;
  EXPECT_EQ(check(exact), "");
  // The cases are raw text because a json object could not carry some of them: it keeps one value
  // per key, so the doubled hidden_sectors would vanish, and the cut-off last text is no JSON at
  // all.
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {R"({"hidden_sectors": 0, "luns": [{"sectors": "rest", "label": "lower"}]})",
       "luns[0].label: a volume label holds"},
      {R"({"hidden_sectors": 0, "luns": [{"sectors": "rest", "label": "A", "colour": 1}]})",
       "luns[0].colour: unknown field"},
      {R"({"hidden_sectors": 0, "hidden_sectors": 1, "luns": [{"sectors": "rest", "label": "A"}]})",
       "hidden_sectors: given twice"},
      {R"({"hidden_sectors": 0, "luns": [{"sectors": "rest", "label": "A"}],
           "serial": {"start": 1}})",
       "serial.pattern: missing"},
      {R"({"hidden_sectors": 64, "luns": [{"sectors": "rest", "label": "A"}],
           "hidden_files": [{"name": "a\u0007b", "source": "files/license.key"}]})",
       "hidden_files[0].name: holds a control character"},
      {R"({"hidden_sectors": 64, "luns": [{"sectors": "rest", "label": "A"}],
           "hidden_files": [{"name": "x", "source": "files/absent"}]})",
       "hidden_files[0].source: no such file"},
      // license.key takes 14 sectors; a store of S sectors has S/16 (rounded up) of directory.
      {R"({"hidden_sectors": 14, "luns": [{"sectors": "rest", "label": "A"}],
           "hidden_files": [{"name": "x", "source": "files/license.key"}]})",
       "hidden_files: need 14 sectors; a store of 14 sectors (hidden_sectors) holds 13"},
      {R"({"hidden_sectors": 64, "store_sectors": 14, "luns": [{"sectors": "rest", "label": "A"}],
           "hidden_files": [{"name": "x", "source": "files/license.key"}]})",
       "hidden_files: need 14 sectors; a store of 14 sectors (store_sectors) holds 13"},
      {R"({"hidden_sectors": 0,)", "the recipe is not valid JSON"},
  };
  for (const auto& c : cases) {
    char message[512] = {};
    EXPECT_EQ(UFDK_CheckRecipe(c.text, base().c_str(), 0, message, sizeof message), 0) << c.text;
    // rfind with position 0 matches at the start only, so this is a prefix test: the message must
    // open with the field's path and the reason, and may go on after that.
    EXPECT_EQ(std::string(message).rfind(c.says, 0), 0u) << message;
    EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_BAD_ARGUMENT);
  }
  // A message longer than its buffer is cut, terminated.
  char tiny[8];
  // The label is refused without the need for a base folder, hence the null. Eight bytes hold the
  // seven characters of "luns[0]" and the terminator; the rest of the message is dropped.
  EXPECT_EQ(UFDK_CheckRecipe(cases[0].text, nullptr, 0, tiny, sizeof tiny), 0);
  EXPECT_EQ(std::string(tiny), "luns[0]");
}

TEST_F(LibraryProvision, WhatADriveRefusesIsToldBeforeAnyWrite) {
  // Too small for the division; a TV7140AA keeps passwords of 8 characters.
  attach(kDrive, options_for(emu::Family::TV7122, 16384), "small.img");
  attach('H', options_for(emu::Family::TV7140AA), "short.img");
  const auto small = temp_.path() / "small.img";
  const auto shortPassword = temp_.path() / "short.img";
  // Both images are copied after attaching and before the first library call, so the comparison at
  // the end covers the checks as well as the provisioning attempts.
  const std::string before = image_bytes(small), beforeShort = image_bytes(shortPassword);

  // The same recipe passes when no drive is named. Here its first LUN alone asks for 20000
  // sectors, more than this drive has.
  EXPECT_EQ(check(plain_recipe(), kDrive).rfind("the drive is too small", 0), 0u);
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_TOO_SMALL);
  json record = provision(kDrive, plain_recipe(), "Secret-01\nhint\n", "SN1");
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(result_, UFDK_RESULT_TOO_SMALL);
  EXPECT_EQ(record.at("failed_step"), "partitions");
  EXPECT_EQ(record.at("result_name"), "UFDK_RESULT_TOO_SMALL");
  // The failure is charged to "partitions", the third step, yet even the first step is marked
  // skipped: the refusal comes before the run begins.
  EXPECT_EQ(record.at("steps")[0].at("status"), "skipped");

  // One LUN that takes whatever room there is rules out a size refusal. The check then accepts the
  // recipe, since passwords are not part of it; only the nine characters of "Nine-char" in the
  // secrets exceed the limit of eight.
  json one = plain_recipe();
  one["luns"].erase(1);
  one["luns"][0]["sectors"] = "rest";
  EXPECT_EQ(check(one, 'H'), "");
  record = provision('H', one, "Nine-char\nhint\n", "SN2");
  EXPECT_EQ(result_, UFDK_RESULT_PASSWORD_TOO_LONG);
  EXPECT_EQ(record.at("failed_step"), "luns");
  EXPECT_EQ(image_bytes(small), before);
  EXPECT_EQ(image_bytes(shortPassword), beforeShort);
}

// Collects what the progress callback reports. The callback is a plain function pointer, so note()
// is static and finds its object through the context argument.
struct Seen {
  std::vector<std::string> steps;
  uint64_t storeDone = 0, storeTotal = 0;
  bool beyond = false;
  static void UFDK_CALL note(const char* step, uint64_t done, uint64_t total, void* context) {
    auto* self = static_cast<Seen*>(context);
    // Repeated reports of one step are folded into one entry: "store" at 0 and then at 7000 of
    // 7000 adds "store" once. A step that came back after another would be listed again and break
    // the exact comparison in the test.
    if (self->steps.empty() || self->steps.back() != step) self->steps.emplace_back(step);
    // A total of 0 gives nothing to measure done against, so such reports are left out of the
    // check.
    if (total != 0 && done > total) self->beyond = true;
    if (std::string(step) == "store") self->storeDone = done, self->storeTotal = total;
  }
};

TEST_F(LibraryProvision, ADriveIsProvisionedVerifiedAndRecorded) {
  attach(kDrive, options_for(emu::Family::TV7126), "drive.img");
  Seen seen;
  const json record =
      provision(kDrive, plain_recipe(), "Secret-01\nthe hint\n", "SN000777", &Seen::note, &seen);
  // Asserted first, with the record printed, because the at() calls below throw on a field that a
  // failed run may not have written.
  ASSERT_EQ(last_, 1) << record.dump(2);
  EXPECT_EQ(result_, 0u);
  // All nine steps are announced in this order even though the recipe asks for neither a format
  // nor a CD-ROM image.
  EXPECT_EQ(seen.steps,
            (std::vector<std::string>{"identity", "serial", "partitions", "luns", "surface",
                                      "format", "cdrom", "store", "verify"}));
  EXPECT_EQ(seen.storeTotal, 7000u);
  EXPECT_EQ(seen.storeDone, 7000u) << "the store's bytes as they move";
  EXPECT_FALSE(seen.beyond);
  EXPECT_EQ(record.at("result"), "passed");
  EXPECT_EQ(record.at("identity").at("serial"), "SN000777");
  EXPECT_EQ(record.at("verification").at("hidden_files")[0].at("sha256").get<std::string>().size(),
            64u);
  EXPECT_EQ(record.at("verification").at("volumes").size(), 3u) << "two public, one private";
  // Serial and password are asked of the drive itself, so the test does not rest on the record
  // alone.
  char serial[32] = {};
  ASSERT_EQ(UFDK_ReadSerialNumber(serial, kDrive), 1);
  EXPECT_STREQ(serial, "SN000777");
  EXPECT_EQ(UFDK_CheckPassword("Secret-01", kDrive), 1);
}

// The division leaves no data key loaded, so the format of an enciphered
// private part needs the part's own password first.
TEST_F(LibraryProvision, ACipherEnginePrivatePartIsFormattedUnderItsOwnKey) {
  auto o = options_for(emu::Family::TV7122);
  o.cipher = true;
  attach(kDrive, o, "drive.img");
  json recipe = plain_recipe();
  recipe["format"] = true;
  const json record = provision(kDrive, recipe, "Secret-01\nthe hint\n", "SN000778");
  ASSERT_EQ(last_, 1) << record.dump(2);
  EXPECT_EQ(record.at("result"), "passed");
  EXPECT_EQ(record.at("verification").at("volumes").size(), 3u) << "two public, one private";
  // The password from the secrets must still open the private part after the format, and the login
  // must really switch to it.
  ASSERT_EQ(UFDK_LoginPrivateArea(kDrive, "Secret-01"), 1);
  EXPECT_EQ(UFDK_IsPrivateArea(kDrive), 1);
}

TEST_F(LibraryProvision, ABadArgumentIsRefusedBeforeTheDriveIsTouched) {
  attach(kDrive, options_for(emu::Family::TV7122), "drive.img");
  const std::string before = image_bytes(temp_.path() / "drive.img");
  const std::string text = plain_recipe().dump();
  char record[256];
  // A serial longer than a drive keeps, missing secrets, a record without room.
  EXPECT_EQ(UFDK_ProvisionDrive(kDrive, text.c_str(), base().c_str(), "p\nh\n",
                                "0123456789012345678901234", nullptr, nullptr, record, 256),
            0);
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_BAD_ARGUMENT);
  // The LUN with a private part needs two lines, a password and a hint; this text ends after the
  // first.
  EXPECT_EQ(UFDK_ProvisionDrive(kDrive, text.c_str(), base().c_str(), "only a password\n", "S",
                                nullptr, nullptr, record, sizeof record),
            0);
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_BAD_ARGUMENT);
  // Searched as text and not parsed, since 256 bytes may not hold a complete record.
  EXPECT_NE(std::string(record).find("no hint for LUN 0"), std::string::npos) << record;
  EXPECT_EQ(image_bytes(temp_.path() / "drive.img"), before);
}

TEST_F(LibraryProvision, AStoppedRunSaysWhichStepItReached) {
  attach(kDrive, options_for(emu::Family::TV7122), "drive.img");
  // The cancel comes from a second thread that is joined inside the callback, so
  // UFDK_CancelProvision has to return while the run is still waiting here. If it waited for the
  // run to end, both would hang.
  struct Stopper {
    static void UFDK_CALL at(const char* step, uint64_t, uint64_t, void*) {
      // Asked as the division starts: the division finishes, the next step does not start.
      if (std::string(step) == "partitions")
        std::thread([] { UFDK_CancelProvision(kDrive); }).join();
    }
  };
  const json record = provision(kDrive, plain_recipe(), "Secret-01\nhint\n", "SN3", &Stopper::at);
  EXPECT_EQ(last_, 0);
  EXPECT_EQ(result_, UFDK_RESULT_CANCELLED);
  EXPECT_EQ(record.at("result"), "cancelled");
  EXPECT_EQ(record.at("cancelled_at"), "luns");
  // Index 2 is "partitions", after "identity" and "serial".
  EXPECT_EQ(record.at("steps")[2].at("status"), "ok") << "the division ran whole";
  EXPECT_EQ(UFDK_CancelProvision(kDrive), 0) << "no run is left on the letter";
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_NO_DRIVE);
}

TEST_F(LibraryProvision, DrivesOnTwoThreadsAreProvisionedAtOnce) {
  attach('E', options_for(emu::Family::TV7122), "a.img");
  attach('K', options_for(emu::Family::TV7126), "b.img");
  std::atomic<int> passed{0};
  // Each thread has its own recipe text and record; the one thing both change is the atomic count,
  // which grows by 1 for each call that returns 1. A total of 2 therefore means both runs passed.
  const auto run = [&](char letter, const char* serial) {
    std::string record(1 << 16, '\0');
    const std::string text = plain_recipe().dump();
    passed += UFDK_ProvisionDrive(letter, text.c_str(), base().c_str(), "Secret-01\nhint\n", serial,
                                  nullptr, nullptr, record.data(), 1 << 16);
  };
  std::thread a(run, 'E', "SNA"), b(run, 'K', "SNB");
  a.join();
  b.join();
  EXPECT_EQ(passed, 2);
  char serial[32] = {};
  ASSERT_EQ(UFDK_ReadSerialNumber(serial, 'K'), 1);
  EXPECT_STREQ(serial, "SNB");
}

// The recipe with a CD-ROM image and a second hidden file beside the first.
json sourced_recipe() {
  json recipe = plain_recipe();
  recipe["cdrom"] = {{"image", "files/cd.iso"}};
  // Appended after license.key, so the verification lists license.key at index 0 and notes at
  // index 1, the order expect_verified() relies on.
  recipe["hidden_files"].push_back({{"name", "notes"}, {"source", "files/notes.txt"}});
  return recipe;
}

class SourcedProvision : public LibraryProvision {
 public:
  void SetUp() override {
    // Has to run first: it creates the files folder, without which the streams in write_source()
    // would fail to open and silently write nothing.
    LibraryProvision::SetUp();
    // 300001 is no multiple of 512 or 2048, so the digest of the read-back matches only if it
    // covers the image's exact length without the padding of its last sector.
    write_source("cd.iso", std::string(300001, 'c'));
    write_source("notes.txt", std::string(5000, 'n'));
  }

  std::filesystem::path source(const std::string& name) const {
    return temp_.path() / "files" / name;
  }
  void write_source(const std::string& name, const std::string& bytes) {
    std::ofstream(source(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string sha256_of(const std::string& bytes) {
    return testing::openssl_sha256_hex(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Adds up the sizes on disk: 300001 + 5000 + 7000 = 312001 bytes for one read of every source.
  uint64_t payload() const {
    uint64_t bytes = 0;
    for (const char* name : {"cd.iso", "notes.txt", "license.key"})
      bytes += std::filesystem::file_size(source(name));
    return bytes;
  }

  // Each drive's read-back matches the bytes the sources held at the first read.
  static void expect_verified(const json& record) {
    EXPECT_EQ(record.at("result"), "passed") << record.dump();
    const json& seen = record.at("verification");
    // The expected digests are built from literals and not from the files, because the tests below
    // rewrite those files.
    EXPECT_EQ(seen.at("cdrom_sha256"), sha256_of(std::string(300001, 'c')));
    EXPECT_EQ(seen.at("hidden_files").at(0).at("sha256"), sha256_of(std::string(7000, 'k')));
    EXPECT_EQ(seen.at("hidden_files").at(1).at("sha256"), sha256_of(std::string(5000, 'n')));
  }
};

// While one drive holds the sources, the others of the run take them from
// memory: rewritten in place under their old times, the files' new bytes
// reach no drive, and nothing is read from them again.
TEST_F(SourcedProvision, TheDrivesOfARunReadEachSourceOnceAndWriteItFromMemory) {
  attach('E', options_for(emu::Family::TV7122), "a.img");
  attach('H', options_for(emu::Family::TV7126), "b.img");
  attach('K', options_for(emu::Family::TV7122), "c.img");
  // Only the growth of this counter is compared, so reads made by earlier tests do not matter.
  const uint64_t before = provision::source_bytes_read();
  // Runs the other two drives from inside the first drive's callback. By "verify" the first drive
  // is past its "cdrom" and "store" steps, yet its run is still open and holds the sources while H
  // and K go from start to end.
  struct During {
    SourcedProvision* test;
    json others[2];
    bool ran = false;
    static void UFDK_CALL at(const char* step, uint64_t, uint64_t, void* context) {
      auto* self = static_cast<During*>(context);
      // "verify" may be reported more than once; the flag lets the rewriting and the two inner
      // runs happen on the first report only.
      if (std::string(step) != "verify" || self->ran) return;
      self->ran = true;
      for (const char* name : {"cd.iso", "notes.txt"}) {
        const auto time = std::filesystem::last_write_time(self->test->source(name));
        const auto size = std::filesystem::file_size(self->test->source(name));
        // Opening with both in and out does not truncate, so the file keeps its length. The stream
        // is a temporary that closes at the end of this statement, so the bytes are written out
        // before the old time is put back; a later flush would move the time again.
        std::fstream(self->test->source(name), std::ios::binary | std::ios::in | std::ios::out)
            << std::string(size, 'X');
        std::filesystem::last_write_time(self->test->source(name), time);
      }
      std::thread h([&] {
        self->others[0] = self->test->provision('H', sourced_recipe(), "S-1\nh\n", "SNH");
      });
      std::thread k([&] {
        self->others[1] = self->test->provision('K', sourced_recipe(), "S-1\nh\n", "SNK");
      });
      // Both threads are joined before the callback returns, which keeps the first run open until
      // they are done.
      h.join();
      k.join();
    }
  } during{this, {}, false};
  // The local hides the method of the same name, so the call needs this->.
  const uint64_t payload = this->payload();
  const json first = provision('E', sourced_recipe(), "S-1\nh\n", "SNE", &During::at, &during);
  // If "verify" was never reported, the other two records would be null and reading their fields
  // would throw.
  ASSERT_TRUE(during.ran);
  expect_verified(first);
  expect_verified(during.others[0]);
  expect_verified(during.others[1]);
  // The growth must be 312001 bytes; three drives each reading for themselves would make it
  // 936003.
  EXPECT_EQ(provision::source_bytes_read() - before, payload) << "each source read once";
}

// A source that changes between drives is read anew and held to the run's
// digest: the later drive fails at the step that would write other bytes,
// and the source's first content passes again.
TEST_F(SourcedProvision, ASourceChangedBetweenDrivesFailsByItsDigest) {
  const struct {
    const char* source;
    std::string changed;
    const char* step;
  } kCases[] = {
      {"cd.iso", std::string(300001, 'd'), "cdrom"},   // same size, new bytes
      {"notes.txt", std::string(5001, 'n'), "store"},  // one byte longer
  };
  attach('E', options_for(emu::Family::TV7122), "first.img");
  // This run has to come first, since it sets the digests that the later drives are held to.
  expect_verified(provision('E', sourced_recipe(), "S-1\nh\n", "SN1"));
  // Each case uses two fresh drives, a failing and a passing one, three letters apart: H and K for
  // cd.iso, N and Q for notes.txt.
  char letter = 'H';
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    const std::string original = image_bytes(source(c.source));
    write_source(c.source, c.changed);
    // The changed cd.iso has the same size as before, so its time is the only outward sign of the
    // change. Moving it by two seconds makes it differ even where the file system keeps coarse
    // times.
    std::filesystem::last_write_time(
        source(c.source),
        std::filesystem::last_write_time(source(c.source)) + std::chrono::seconds(2));
    attach(letter, options_for(emu::Family::TV7126), std::string(1, letter) + ".img");
    const json failed = provision(letter, sourced_recipe(), "S-1\nh\n", "SN2");
    EXPECT_EQ(last_, 0);
    EXPECT_EQ(result_, UFDK_RESULT_HOST_FILE_ERROR);
    EXPECT_EQ(failed.at("failed_step"), c.step) << failed.dump();
    // The error must quote the digest of the changed bytes, which shows that the file was really
    // read again.
    EXPECT_NE(failed.at("error").get<std::string>().find(sha256_of(c.changed)), std::string::npos)
        << failed.at("error");
    // Back to what the run began with, under yet another time: read anew, it passes.
    write_source(c.source, original);
    std::filesystem::last_write_time(
        source(c.source),
        std::filesystem::last_write_time(source(c.source)) + std::chrono::seconds(4));
    letter = static_cast<char>(letter + 3);
    attach(letter, options_for(emu::Family::TV7122), std::string(1, letter) + ".img");
    expect_verified(provision(letter, sourced_recipe(), "S-1\nh\n", "SN3"));
    letter = static_cast<char>(letter + 3);
  }
}

}  // namespace
}  // namespace ufdk
