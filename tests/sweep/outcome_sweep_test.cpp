// Every area-changing operation on every kind of drive a user meets (family,
// engine bit, CD-ROM in record 0, private area shown, write protection) and
// through every letter the drive shows, held after each against judges
// nobody here wrote: fsck.fat and fatlabel on every volume, OpenSSL on the
// enciphered private sectors and on every key record under every password in
// play, and the untouched regions of the image byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "controller/status.h"
#include "format/fat_tools.h"
#include "support/design_store.h"
#include "support/openssl_reference.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

using emu::Family;

// Room for a store whose directory spans two windows of 2048 slots.
constexpr uint32_t kHidden = 2304;
constexpr uint32_t kCdrom = 4096;
constexpr uint32_t kData = 40000;
constexpr uint32_t kStoreSectors = 256;
// The hidden-area sectors the sector exports move: past the store, so that
// its files outlive the write.
constexpr uint32_t kHiddenRunAt = 1000;
constexpr uint32_t kHiddenRun = 8;

// ---- the table -------------------------------------------------------------

// The letter the operation goes through: data LUN 0's, the CD-ROM's in
// record 0, or the second data LUN's (public only, no password).
enum class Letter : uint8_t { Data0, Cdrom, Data1 };

struct Config {
  Family family;
  bool cipher;  // the engine bit of the configuration byte
  bool cdrom;   // in record 0
  bool shown;   // private area shown when the operation starts
  bool writeProtected;
  Letter letter = Letter::Data0;
  // The store the hidden area holds when a store operation starts: the
  // library's own, or one laid down byte for byte by the format's rules as
  // drives in the field carry them.
  enum class Field : uint8_t {
    None,
    FullDirectory,
    DeletedEntries,
    TwoWindows
  } field = Field::None;
};

enum class Op {
  Sizing,
  SizingWithCdrom,
  DivideWithoutPrivate,
  DivideOnePrivate,
  DivideTwoPrivate,
  DivideFirstEmpty,
  Login,
  Logout,
  FormatPublic,
  FormatPrivate,
  RetryLimitWipe,
  RetryLimitByLogin,  // the wrong attempts made as logins
  CdromWrite,
  StoreWrite,
  StoreReplace,
  StoreDelete,
  StoreRead,
  StoreLookups,  // the list, a file's size and the store check
  HiddenInit,
  HiddenWriteSectors,
  HiddenReadSectors,
  // A new password as long as the family's record keeps, one character more,
  // and far beyond; a division's at the longest its field takes.
  PasswordAtLimit,
  PasswordOneMore,
  PasswordFarBeyond,
  DivideLongPassword,
};

const char* op_name(Op op) {
  switch (op) {
    case Op::Sizing:
      return "Sizing";
    case Op::SizingWithCdrom:
      return "SizingWithCdrom";
    case Op::DivideWithoutPrivate:
      return "DivideWithoutPrivate";
    case Op::DivideOnePrivate:
      return "DivideOnePrivate";
    case Op::DivideTwoPrivate:
      return "DivideTwoPrivate";
    case Op::DivideFirstEmpty:
      return "DivideFirstEmpty";
    case Op::Login:
      return "Login";
    case Op::Logout:
      return "Logout";
    case Op::FormatPublic:
      return "FormatPublic";
    case Op::FormatPrivate:
      return "FormatPrivate";
    case Op::RetryLimitWipe:
      return "RetryLimitWipe";
    case Op::RetryLimitByLogin:
      return "RetryLimitByLogin";
    case Op::CdromWrite:
      return "CdromWrite";
    case Op::StoreWrite:
      return "StoreWrite";
    case Op::StoreReplace:
      return "StoreReplace";
    case Op::StoreDelete:
      return "StoreDelete";
    case Op::StoreRead:
      return "StoreRead";
    case Op::StoreLookups:
      return "StoreLookups";
    case Op::HiddenInit:
      return "HiddenInit";
    case Op::HiddenWriteSectors:
      return "HiddenWriteSectors";
    case Op::HiddenReadSectors:
      return "HiddenReadSectors";
    case Op::PasswordAtLimit:
      return "PasswordAtLimit";
    case Op::PasswordOneMore:
      return "PasswordOneMore";
    case Op::PasswordFarBeyond:
      return "PasswordFarBeyond";
    case Op::DivideLongPassword:
      return "DivideLongPassword";
  }
  return "?";
}
constexpr Op kOps[] = {Op::Sizing,
                       Op::SizingWithCdrom,
                       Op::DivideWithoutPrivate,
                       Op::DivideOnePrivate,
                       Op::DivideTwoPrivate,
                       Op::DivideFirstEmpty,
                       Op::Login,
                       Op::Logout,
                       Op::FormatPublic,
                       Op::FormatPrivate,
                       Op::RetryLimitWipe,
                       Op::RetryLimitByLogin,
                       Op::CdromWrite,
                       Op::StoreWrite,
                       Op::StoreReplace,
                       Op::StoreDelete,
                       Op::StoreRead,
                       Op::StoreLookups,
                       Op::HiddenInit,
                       Op::HiddenWriteSectors,
                       Op::HiddenReadSectors,
                       Op::PasswordAtLimit,
                       Op::PasswordOneMore,
                       Op::PasswordFarBeyond,
                       Op::DivideLongPassword};

struct Case {
  Config config;
  Op op;
};
std::string case_name(const Case& c);
void PrintTo(const Case& c, std::ostream* os) {
  *os << case_name(c);
}

bool has_lun_records(Family f) {
  return f == Family::TV7140AB || f == Family::TV7122 || f == Family::TV7126;
}
// Only the TV7122's engine enciphers the private area; every other family
// reads the bit and keeps its data plain.
bool enciphers(const Config& c) {
  return c.cipher && c.family == Family::TV7122;
}
bool is_store_op(Op op) {
  return op == Op::StoreWrite || op == Op::StoreReplace || op == Op::StoreDelete ||
         op == Op::StoreRead || op == Op::StoreLookups;
}
bool is_password_op(Op op) {
  return op == Op::PasswordAtLimit || op == Op::PasswordOneMore || op == Op::PasswordFarBeyond;
}
bool shares_public_addresses(Family f) {
  return f == Family::TV7140AA || f == Family::TV7126;
}

// The whole cross product through data LUN 0's letter; through the other
// letters, one write-protection setting per case, alternating along the
// table (so both settings meet every operation on every family), which
// keeps the sweep near a minute.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  size_t alternate = 0;
  for (const Family family :
       {Family::TV7140AA, Family::TV7140AB, Family::TV7122, Family::TV7126, Family::TV7101}) {
    for (const bool cipher : {false, true}) {
      for (const bool cdrom : {false, true}) {
        if (cdrom && !has_lun_records(family)) continue;
        for (const bool shown : {false, true}) {
          for (const Letter letter : {Letter::Data0, Letter::Cdrom, Letter::Data1}) {
            if (letter == Letter::Cdrom && !cdrom) continue;
            if (letter == Letter::Data1 && !has_lun_records(family)) continue;
            for (const Op op : kOps) {
              if (op == Op::CdromWrite && !cdrom) continue;
              if (is_password_op(op) && letter == Letter::Data1) continue;
              if (letter != Letter::Data0) {
                const bool writeProtected = (alternate++ % 2) == 1;
                cases.push_back({{family, cipher, cdrom, shown, writeProtected, letter}, op});
                continue;
              }
              for (const bool writeProtected : {false, true})
                cases.push_back({{family, cipher, cdrom, shown, writeProtected, letter}, op});
              // Field stores under every store export, through data LUN 0's
              // letter without write protection, on one engine setting per
              // case: shown, CD-ROM and store kind decide it, so that every
              // store and export meets both settings on every family.
              if (!is_store_op(op) || letter != Letter::Data0 || cipher) continue;
              bool engine = shown != cdrom;
              for (const auto field : {Config::Field::FullDirectory, Config::Field::DeletedEntries,
                                       Config::Field::TwoWindows}) {
                cases.push_back({{family, engine, cdrom, shown, false, letter, field}, op});
                engine = !engine;
              }
            }
          }
        }
      }
    }
  }
  return cases;
}

std::string case_name(const Case& c) {
  std::string name(emu::family_name(c.config.family));
  name += c.config.cipher ? "_Cipher" : "";
  name += c.config.cdrom ? "_Cdrom" : "";
  name += c.config.shown ? "_Shown" : "";
  name += c.config.writeProtected ? "_Protected" : "";
  name += c.config.letter == Letter::Cdrom ? "_ViaCdrom" : "";
  name += c.config.letter == Letter::Data1 ? "_ViaData1" : "";
  switch (c.config.field) {
    case Config::Field::FullDirectory:
      name += "_FieldFull";
      break;
    case Config::Field::DeletedEntries:
      name += "_FieldDeleted";
      break;
    case Config::Field::TwoWindows:
      name += "_FieldTwoWindows";
      break;
    case Config::Field::None:
      break;
  }
  return name + "_" + op_name(c.op);
}

// ---- what each operation should leave --------------------------------------

// Unreadable: enciphered under a key nobody holds any more (the retry limit
// on the cipher engine).
enum class PrivateState : uint8_t { Volume, Erased, Unreadable };

struct LunModel {
  uint32_t publicSectors = 0;
  uint32_t privateSectors = 0;
  std::string label;
  // nullopt: whichever password the LUN's key record opens with (a sizing
  // keeps the key records and clears everything else).
  std::optional<std::string> password;
  PrivateState privateState = PrivateState::Volume;
  // The private volume's label: its format's, until a login on a drive
  // without write protection labels it "LockedSpace".
  std::string privateLabel;
};

struct Model {
  uint32_t cdrom = 0;
  std::vector<LunModel> luns;
  std::optional<size_t> shown;  // the data LUN showing its private area
  bool writeProtected = false;
};

struct MayChange {
  bool hidden = false;
  bool cdrom = false;
  bool lun0 = false;       // data LUN 0, where the single-LUN operations work
  bool otherLuns = false;  // data LUN 1
};

struct Expect {
  int result = 1;
  Model after;
  MayChange changes;
};

constexpr char kPassword0[] = "pw0";
constexpr char kPassword1[] = "pw1";
constexpr char kPassword2[] = "pw2";
constexpr char kLabel0[] = "DATA0";
constexpr char kLabel1[] = "DATA1";

// The longest password each family's record keeps.
size_t longest_password(Family f) {
  return f == Family::TV7140AA || f == Family::TV7101 ? 8 : 16;
}
std::string password_of_length(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + i % 26);
  return text;
}
// The new password each password operation types.
std::string typed_password(Family f, Op op) {
  switch (op) {
    case Op::PasswordAtLimit:
      return password_of_length(longest_password(f));
    case Op::PasswordOneMore:
      return password_of_length(longest_password(f) + 1);
    case Op::PasswordFarBeyond:
      return password_of_length(200);
    case Op::DivideLongPassword:
      // The partition record's field holds 16 characters: one more than the
      // 8-character families keep, the longest on the others.
      return password_of_length(std::min<size_t>(longest_password(f) + 1, 16));
    default:
      return "";
  }
}
// Every password a case sets or types, the empty one first.
std::vector<std::string> passwords_in_play(const Config& c, Op op) {
  std::vector<std::string> all{"", kPassword0, kPassword1, kPassword2};
  const std::string typed = typed_password(c.family, op);
  if (!typed.empty()) all.push_back(typed);
  return all;
}

// The start: data LUN 0 with a private part under kPassword0 and, where the
// family has LUN records, a public data LUN 1 beside it.
UFDK_RemovablePartition partition(uint32_t total, uint32_t priv, const char* password,
                                  const char* label) {
  UFDK_RemovablePartition p{};
  p.TotalSectors = total;
  p.PrivateSectors = priv;
  std::strncpy(p.PasswordText, password, sizeof p.PasswordText - 1);
  std::strncpy(p.HintText, "hint", sizeof p.HintText - 1);
  std::strncpy(p.VolumeLabel, label, sizeof p.VolumeLabel - 1);
  return p;
}

struct Division {
  UFDK_RemovablePartition first;
  UFDK_RemovablePartition second;
};
Division start_division(const Config& c) {
  if (!has_lun_records(c.family))
    return {partition(kData, kData / 4, kPassword0, kLabel0), partition(0, 0, "", "")};
  return {partition(kData / 2, kData / 8, kPassword0, kLabel0),
          partition(kData / 2, 0, "", kLabel1)};
}

Model start_model(const Config& c) {
  Model m;
  m.cdrom = c.cdrom ? kCdrom : 0;
  const Division d = start_division(c);
  m.luns.push_back({d.first.TotalSectors - d.first.PrivateSectors, d.first.PrivateSectors, kLabel0,
                    kPassword0, PrivateState::Volume, c.shown ? "LockedSpace" : kLabel0});
  if (d.second.TotalSectors != 0)
    m.luns.push_back({d.second.TotalSectors, 0, kLabel1, "", PrivateState::Volume, ""});
  if (c.shown) m.shown = 0;
  m.writeProtected = c.writeProtected;
  return m;
}

// What a refusal leaves: the start, untouched.
Expect refused(const Config& c) {
  return {0, start_model(c), {}};
}

// The login labels a private volume; format and sizing take the label the
// letter shows.
std::string shown_label(const Config& c) {
  return c.shown ? "LockedSpace" : kLabel0;
}

// A cipher-engine TV7122 whose private part was formatted and then left
// without a login: the division took the data key out of controller memory,
// so nothing can be written under it until a login loads it again.
bool data_key_absent(const Config& c) {
  return c.family == Family::TV7122 && c.cipher && !c.shown;
}

// Whether the letter the operation goes through shows a private area: the
// other letters show their public areas whatever data LUN 0 shows.
bool letter_shows_private(const Config& c) {
  return c.shown && c.letter == Letter::Data0;
}

Expect expect_sizing(const Config& c, bool withCdrom) {
  if (withCdrom && !has_lun_records(c.family)) return refused(c);
  if (letter_shows_private(c) && shares_public_addresses(c.family)) return refused(c);
  if (data_key_absent(c)) return refused(c);
  Expect e;
  e.after.writeProtected = false;  // lifted, and left off
  e.changes = {false, !withCdrom && c.cdrom, true, true};
  e.after.cdrom = withCdrom ? kCdrom : 0;
  const uint32_t rest =
      kData + (c.cdrom && !withCdrom ? kCdrom : 0) - (withCdrom && !c.cdrom ? kCdrom : 0);
  LunModel lun;
  lun.label = kLabel0;
  lun.privateLabel = kLabel0;
  // The first data LUN's password stays with the new private part.
  lun.privateSectors = rest;
  lun.password = kPassword0;
  e.after.luns.push_back(lun);
  return e;
}

Division division_for(Op op, const std::string& typed = "") {
  switch (op) {
    case Op::DivideWithoutPrivate:
      return {partition(kData, 0, "", "PUBA"), partition(0, 0, "", "")};
    case Op::DivideOnePrivate:
      return {partition(kData, kData / 4, kPassword1, "ONEA"), partition(0, 0, "", "")};
    case Op::DivideTwoPrivate:
      return {partition(kData / 2, kData / 8, kPassword1, "TWOA"),
              partition(kData / 2, kData / 8, kPassword2, "TWOB")};
    case Op::DivideLongPassword:
      return {partition(kData, kData / 4, typed.c_str(), "LONGA"), partition(0, 0, "", "")};
    default:
      return {partition(0, 0, "", "NONE"), partition(kData, kData / 4, kPassword2, "SECB")};
  }
}

LunModel lun_of(const UFDK_RemovablePartition& p, const char* label) {
  return {p.TotalSectors - p.PrivateSectors,
          p.PrivateSectors,
          label,
          p.PasswordText,
          PrivateState::Volume,
          label};
}

Expect expect_division(const Config& c, Op op) {
  if (letter_shows_private(c) && shares_public_addresses(c.family)) return refused(c);
  const Division d = division_for(op, typed_password(c.family, op));
  const bool two = d.first.TotalSectors != 0 && d.second.TotalSectors != 0;
  // One data LUN on the families without records; two private parts behind a
  // CD-ROM have one password record between them on a TV7140AB.
  if (two && !has_lun_records(c.family)) return refused(c);
  if (two && c.cdrom && c.family == Family::TV7140AB) return refused(c);
  Expect e;
  e.changes = {false, false, true, true};
  e.after.cdrom = c.cdrom ? kCdrom : 0;
  e.after.writeProtected = false;
  // The volumes of data LUN 0 and 1 carry the first and second record's
  // labels, whichever records the LUNs came from.
  if (d.first.TotalSectors != 0) e.after.luns.push_back(lun_of(d.first, d.first.VolumeLabel));
  if (d.second.TotalSectors != 0) {
    e.after.luns.push_back(
        lun_of(d.second, e.after.luns.empty() ? d.first.VolumeLabel : d.second.VolumeLabel));
  }
  return e;
}

Expect expect_through_data0(const Case& k, int result) {
  const Config& c = k.config;
  switch (k.op) {
    case Op::Sizing:
      return expect_sizing(c, false);
    case Op::SizingWithCdrom:
      return expect_sizing(c, true);
    case Op::DivideWithoutPrivate:
    case Op::DivideOnePrivate:
    case Op::DivideTwoPrivate:
    case Op::DivideFirstEmpty:
      return expect_division(c, k.op);
    case Op::DivideLongPassword:
      // Kept whole, or refused before anything is written.
      return result == 0 ? refused(c) : expect_division(c, k.op);
    case Op::PasswordAtLimit:
    case Op::PasswordOneMore:
    case Op::PasswordFarBeyond: {
      // A password the record keeps is accepted; a longer one is either
      // accepted as typed or refused with nothing written.
      if (k.op != Op::PasswordAtLimit && result == 0) return refused(c);
      Expect e{1, start_model(c), {}};
      e.after.luns[0].password = typed_password(c.family, k.op);
      return e;
    }
    case Op::Login: {
      if (c.shown) return refused(c);
      Expect e{1, start_model(c), {false, false, true, false}};  // the login labels the volume
      e.after.shown = 0;
      e.after.luns[0].privateLabel = c.writeProtected ? kLabel0 : "LockedSpace";
      return e;
    }
    case Op::Logout: {
      if (!c.shown) return refused(c);
      Expect e{1, start_model(c), {false, false, true, false}};
      e.after.shown.reset();
      return e;
    }
    case Op::FormatPublic: {
      if (c.shown && shares_public_addresses(c.family)) return refused(c);
      Expect e{1, start_model(c), {false, false, true, false}};
      e.after.luns[0].label = shown_label(c);
      e.after.writeProtected = false;  // lifted, and left off
      return e;
    }
    case Op::FormatPrivate: {
      if (data_key_absent(c)) return refused(c);
      Expect e{1, start_model(c), {false, false, true, false}};
      e.after.luns[0].privateLabel = shown_label(c);
      e.after.writeProtected = false;
      return e;
    }
    case Op::RetryLimitByLogin:
      // A login refused because the private area is already shown checks
      // no password, so it counts toward nothing.
      if (c.shown) return {1, start_model(c), {}};
      [[fallthrough]];
    case Op::RetryLimitWipe: {
      // The last wrong attempt wipes the hidden area and, where it is not
      // enciphered, the private area, whose password then goes. Only the
      // TV7122's engine enciphers; the other families keep it plain. There
      // the private part's key is forgotten: its sectors keep their stored
      // form, which nothing unwraps any more.
      Expect e{1, start_model(c), {true, false, true, false}};
      e.after.luns[0].privateState = enciphers(c) ? PrivateState::Unreadable : PrivateState::Erased;
      e.after.luns[0].password = "";
      return e;
    }
    case Op::CdromWrite:
      // Through a write-protected data LUN's letter the image is refused
      // whole; the CD-ROM's own letter writes it.
      if (c.writeProtected && c.letter == Letter::Data0) return refused(c);
      return {1, start_model(c), {false, true, false, false}};
    case Op::StoreWrite:
    case Op::StoreReplace:
    case Op::StoreDelete:
    case Op::HiddenInit:
    case Op::HiddenWriteSectors: {
      // The store writes lift the protection of the letter's LUN and leave
      // it off (the sector writes leave it); only data LUN 0's is set here.
      const bool lifts = k.op != Op::HiddenWriteSectors && c.letter == Letter::Data0;
      // A TV7126 showing its private area at the letter has its hidden area
      // out of reach; the job has lifted protection before it finds that out.
      if (letter_shows_private(c) && c.family == Family::TV7126) {
        Expect e = refused(c);
        if (lifts) e.after.writeProtected = false;
        return e;
      }
      // Every slot of a full directory is taken and none was freed: the new
      // name has no room, as the format's own writer would find.
      if (k.op == Op::StoreWrite && c.field == Config::Field::FullDirectory) {
        Expect e = refused(c);
        if (lifts) e.after.writeProtected = false;
        return e;
      }
      Expect e{1, start_model(c), {true, false, false, false}};
      if (lifts) e.after.writeProtected = false;
      return e;
    }
    case Op::StoreRead:
    case Op::StoreLookups:
    case Op::HiddenReadSectors:
      if (letter_shows_private(c) && c.family == Family::TV7126) return refused(c);
      return {1, start_model(c), {}};
  }
  return {};
}

// Through the CD-ROM's letter or the second data LUN's: what works on the
// whole drive does what it does through data LUN 0's letter; what works on a
// LUN's private part or password finds none there and is refused.
Expect expect_of(const Case& k, int result) {
  const Config& c = k.config;
  if (c.letter == Letter::Data0) return expect_through_data0(k, result);
  switch (k.op) {
    case Op::Sizing:
    case Op::SizingWithCdrom:
    case Op::CdromWrite:
    case Op::StoreWrite:
    case Op::StoreReplace:
    case Op::StoreDelete:
    case Op::StoreRead:
    case Op::StoreLookups:
    case Op::HiddenInit:
    case Op::HiddenWriteSectors:
    case Op::HiddenReadSectors:
      return expect_through_data0(k, result);
    case Op::DivideWithoutPrivate:
    case Op::DivideOnePrivate:
    case Op::DivideTwoPrivate:
    case Op::DivideFirstEmpty:
    case Op::DivideLongPassword:
      // A CD-ROM's letter cannot take the space of both data LUNs.
      if (c.letter == Letter::Cdrom) return refused(c);
      return expect_through_data0(k, result);
    case Op::FormatPublic: {
      if (c.letter == Letter::Cdrom) return refused(c);
      Expect e{1, start_model(c), {false, false, false, true}};
      return e;
    }
    case Op::RetryLimitWipe:
    case Op::RetryLimitByLogin:
      // Wrong passwords through a letter without a password of its own count
      // toward nothing and wipe nothing.
      return {1, start_model(c), {}};
    case Op::FormatPrivate:
      // The second data LUN has no private part: refused, nothing written.
      return refused(c);
    default:
      return refused(c);
  }
}

// ---- the drive, its regions and its judges ---------------------------------

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A region of the flash, in sectors.
struct Region {
  uint32_t first = 0;
  uint32_t count = 0;
};

// Where the loaded layout puts the hidden area, the CD-ROM and the data LUNs.
struct Regions {
  Region hidden;
  Region cdrom;
  std::vector<Region> data;  // whole LUNs, public area first
  std::vector<uint32_t> privateFirst;
};

Regions regions_of(const emu::VirtualDrive& drive) {
  Regions r;
  const auto luns = drive.luns();
  if (has_lun_records(drive.family())) {
    r.hidden = {0, kHidden};
    for (const auto& lun : luns) {
      if (lun.cdrom) {
        r.cdrom = {lun.start, lun.publicSectors};
        continue;
      }
      r.data.push_back({lun.start, lun.publicSectors + lun.privateSectors});
      r.privateFirst.push_back(lun.start + lun.publicSectors);
    }
    return r;
  }
  const auto& lun = luns.front();
  const uint32_t used = lun.publicSectors + lun.privateSectors;
  r.hidden = {used, drive.total_sectors() - used};
  r.data.push_back({0, used});
  r.privateFirst.push_back(lun.publicSectors);
  return r;
}

std::vector<uint8_t> bytes_of(const emu::VirtualDrive& drive, Region region) {
  return region.count == 0 ? std::vector<uint8_t>{} : drive.read_flash(region.first, region.count);
}

// A digest of a region's bytes, read in chunks; equal bytes, equal digests.
size_t digest_of(const emu::VirtualDrive& drive, Region region) {
  constexpr uint32_t kChunk = 4096;
  size_t digest = region.count;
  for (uint32_t at = 0; at < region.count; at += kChunk) {
    const auto bytes = drive.read_flash(region.first + at, std::min(kChunk, region.count - at));
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    digest = digest * 1000003u ^ std::hash<std::string_view>{}(view);
  }
  return digest;
}

// The 32-byte data key a key record holds under a password, in the order the
// private-area cipher takes it from controller memory (half B, then half A,
// each reversed); nullopt when the password does not open the record.
std::optional<std::vector<uint8_t>> unwrap_with_openssl(const emu::VirtualDrive& drive,
                                                        uint8_t lunIndex,
                                                        const std::string& password) {
  const auto keys = drive.read_ublock_sector(2);
  const auto sector0 = drive.read_ublock_sector(0);
  const size_t at = 3 + 80 * size_t{lunIndex};
  std::array<uint8_t, 16> passwordKey{};
  std::copy_n(password.begin(), std::min<size_t>(password.size(), 16), passwordKey.begin());
  const auto serial = std::span(sector0).subspan(18, 25);
  const auto end = std::find(serial.begin(), serial.end(), uint8_t{0});
  const auto digest = testing::openssl_md5(serial.first(static_cast<size_t>(end - serial.begin())));
  const auto check =
      testing::openssl_aes_ecb(passwordKey, std::span(keys).subspan(at + 64, 16), false);
  if (!std::equal(check.begin(), check.end(), digest.begin())) return std::nullopt;
  const auto halves = testing::openssl_aes_ecb(passwordKey, std::span(keys).subspan(at, 32), false);
  std::vector<uint8_t> key(32);
  for (size_t j = 0; j < 16; ++j) {
    key[15 - j] = halves[16 + j];  // half B byte j at 0x801F - j
    key[31 - j] = halves[j];       // half A byte j at 0x802F - j
  }
  return key;
}

// The private sectors as the host reads them: deciphered with OpenSSL where
// the engine enciphers them.
std::vector<uint8_t> plain_private(std::vector<uint8_t> stored,
                                   const std::optional<std::vector<uint8_t>>& key) {
  if (!key) return stored;
  for (size_t k = 0; k + 1 < stored.size(); k += 2) std::swap(stored[k], stored[k + 1]);
  auto plain = testing::openssl_aes_ecb(*key, stored, false);
  for (size_t k = 0; k + 1 < plain.size(); k += 2) std::swap(plain[k], plain[k + 1]);
  return plain;
}

class OutcomeSweep : public testing::VirtualDriveTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    tools_ = testing::FatTools::find();
    if (!tools_ || !testing::find_tool("fatlabel")) GTEST_SKIP() << "dosfstools or mtools missing";
  }

  const Config& config() const { return GetParam().config; }

  char data_letter(const Model& m, size_t i) const {
    return static_cast<char>('E' + (m.cdrom != 0 ? 1 : 0) + i);
  }
  uint8_t data_lun_index(const Model& m, size_t i) const {
    return static_cast<uint8_t>((m.cdrom != 0 ? 1 : 0) + i);
  }
  // The letter the case's operation goes through, on the starting layout.
  char op_letter() const {
    const Model m = start_model(config());
    switch (config().letter) {
      case Letter::Cdrom:
        return 'E';
      case Letter::Data1:
        return data_letter(m, 1);
      case Letter::Data0:
        break;
    }
    return data_letter(m, 0);
  }

  void make_start() {
    const Config& c = config();
    auto o = options_for(c.family, kHidden + (c.cdrom ? kCdrom : 0) + kData);
    o.hiddenSectors = kHidden;
    o.cdromSectors = c.cdrom ? kCdrom : 0;
    o.cipher = c.cipher;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    const Model m = start_model(c);
    const char letter = data_letter(m, 0);
    const Division d = start_division(c);
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&d.first, &d.second, letter), 1);
    ASSERT_EQ(UFDK_InitHidden(kStoreSectors, letter), 1);
    write_file(temp_.file("kept"), random_bytes(5000, 1));
    ASSERT_EQ(UFDK_WriteDataToHidden(temp_.file("kept").c_str(), "kept", 1, letter, nullptr), 1u);
    if (c.cdrom) {
      write_file(temp_.file("old.iso"), random_bytes(40 * 512, 2));
      ASSERT_EQ(UFDK_WriteToCDROM(temp_.file("old.iso").c_str(), 0, 'E'), 1);
    }
    if (c.field != Config::Field::None) {
      lay_field_store(c.field);
      if (HasFatalFailure()) return;
    }
    if (c.shown) {
      ASSERT_EQ(UFDK_LoginPrivateArea(letter, kPassword0), 1);
    }
    if (c.writeProtected) {
      auto handle = transport::OpenUsb(letter);
      ASSERT_TRUE(controller::SetWriteProtection(handle, 1, 0, controller::GetActiveLun(handle)));
    }
  }

  // A store written by the format's own rules in place of the library's,
  // holding "kept" at slot 1 and every other slot of the directory taken.
  void lay_field_store(Config::Field field) {
    const bool twoWindows = field == Config::Field::TwoWindows;
    fieldSectors_ = twoWindows ? 2049 : 128;  // D = 129 or 8
    testing::design::DesignStore store(fieldSectors_);
    auto put = [&](const std::string& name, std::vector<uint8_t> bytes) {
      ASSERT_TRUE(store.put(name, bytes)) << name;
      fieldFiles_[name] = std::move(bytes);
    };
    auto remove = [&](const std::string& name) {
      ASSERT_TRUE(store.remove(name)) << name;
      fieldFiles_.erase(name);
    };
    auto two_slot = [](int k) { return "field-file-" + std::to_string(100000 + k); };
    int k = 0;
    auto put_next = [&] {
      put(two_slot(k), random_bytes(20, static_cast<uint32_t>(10 + k)));
      ++k;
    };
    put("kept", random_bytes(5000, 1));
    if (twoWindows) {
      while (store.slots_in_use() < 2045) put_next();
      put("o", random_bytes(40, 7));
      put("straddles-the-window-end", random_bytes(700, 8));  // slots 2047 and 2048
    }
    while (store.slot_limit() - 1 - store.slots_in_use() >= 2) put_next();
    if (store.slot_limit() - 1 - store.slots_in_use() == 1) put("last", random_bytes(40, 9));
    ASSERT_EQ(store.slots_in_use(), store.slot_limit() - 1);
    if (field != Config::Field::FullDirectory) {
      remove(two_slot(5));
      remove(two_slot(k - 2));  // in the second window when there are two
    }
    drive_->write_flash(regions_of(*drive_).hidden.first, store.image());
  }

  // The store after the operation, read by the format's own rules: sound,
  // and holding exactly the files it should.
  void expect_field_store(Op op, int result) {
    auto files = fieldFiles_;
    if (result == 1) {
      if (op == Op::StoreWrite) files["put"] = read_file(temp_.file("put"));
      if (op == Op::StoreReplace) files["kept"] = read_file(temp_.file("put"));
      if (op == Op::StoreDelete) files.erase("kept");
    }
    const auto view = testing::design::read_design_store(
        drive_->read_flash(regions_of(*drive_).hidden.first, fieldSectors_));
    EXPECT_TRUE(view.hasStore) << "no store";
    for (const auto& problem : view.problems) ADD_FAILURE() << "store format: " << problem;
    const auto names = view.names();
    EXPECT_EQ(names.size(), files.size()) << "live entries";
    if (op == Op::StoreLookups && result == 1) {
      EXPECT_EQ(listed_, names) << "the list";
    }
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(view.file(name) == bytes) << name << " does not read back";
  }

  int run_op(Op op) {
    const char letter = op_letter();
    const std::string typed = typed_password(config().family, op);
    switch (op) {
      case Op::Sizing:
        return UFDK_SettingPartitionSize(0, 0, kHidden, letter);
      case Op::SizingWithCdrom:
        return UFDK_SettingPartitionSize(kCdrom, 0, kHidden, letter);
      case Op::DivideWithoutPrivate:
      case Op::DivideOnePrivate:
      case Op::DivideTwoPrivate:
      case Op::DivideFirstEmpty:
      case Op::DivideLongPassword: {
        const Division d = division_for(op, typed);
        return UFDK_SetRemovableDrivePartitions(&d.first, &d.second, letter);
      }
      case Op::Login:
        return UFDK_LoginPrivateArea(letter, kPassword0);
      case Op::Logout:
        return UFDK_LogoutPrivateArea(letter);
      case Op::FormatPublic:
        return UFDK_FormatDisk(letter, 0);
      case Op::FormatPrivate:
        return UFDK_FormatPrivateDisk(letter);
      case Op::RetryLimitWipe:
      case Op::RetryLimitByLogin: {
        int right = 0;
        for (int i = 0; i < 5; ++i) {
          right |= op == Op::RetryLimitWipe ? UFDK_CheckPassword("wrong", letter)
                                            : UFDK_LoginPrivateArea(letter, "wrong");
        }
        return right == 0 ? 1 : 0;
      }
      case Op::CdromWrite:
        write_file(temp_.file("new.iso"), random_bytes(64 * 512, 3));
        return UFDK_WriteToCDROM(temp_.file("new.iso").c_str(), 0, letter);
      case Op::StoreWrite:
        write_file(temp_.file("put"), random_bytes(9000, 4));
        return static_cast<int>(
            UFDK_WriteDataToHidden(temp_.file("put").c_str(), "put", 1, letter, nullptr));
      case Op::StoreReplace:
        write_file(temp_.file("put"), random_bytes(12000, 5));
        return static_cast<int>(
            UFDK_WriteDataToHidden(temp_.file("put").c_str(), "kept", 1, letter, nullptr));
      case Op::StoreDelete:
        return static_cast<int>(UFDK_DeleteDataInHidden("kept", 1, letter, nullptr));
      case Op::StoreRead:
        return static_cast<int>(
            UFDK_ReadDataFromHidden(temp_.file("back").c_str(), "kept", 1, letter, nullptr));
      case Op::StoreLookups: {
        std::vector<uint8_t> list(64 * 1024);
        const int listed =
            UFDK_GetDataList(list.data(), static_cast<uint32_t>(list.size()), letter);
        listed_.clear();
        for (size_t at = 0; listed == 1 && at < list.size() && list[at] != 0;) {
          listed_.emplace_back(reinterpret_cast<const char*>(&list[at]));
          at += listed_.back().size() + 1;
        }
        const uint32_t size = UFDK_GetFileSize("kept", 0, letter);
        UFDK_StoreCheck check{};
        const int checked = UFDK_CheckHiddenStore(letter, &check, nullptr, 0);
        // 5000 bytes take 10 sectors.
        return listed == 1 && size == 10 && checked == 1 && check.Sound == 1 ? 1 : 0;
      }
      case Op::HiddenInit:
        return UFDK_InitHidden(kStoreSectors, letter);
      case Op::HiddenWriteSectors: {
        const auto sectors = random_bytes(kHiddenRun * 512, 6);
        write_file(temp_.file("sectors"), sectors);
        return UFDK_WriteHiddenAreaSectors(sectors.data(), kHiddenRunAt, kHiddenRun, letter);
      }
      case Op::HiddenReadSectors: {
        std::vector<uint8_t> sectors(kHiddenRun * 512);
        const int result = UFDK_ReadHiddenAreaSectors(sectors.data(), 0, kHiddenRun, letter);
        write_file(temp_.file("sectors"), sectors);
        return result;
      }
      case Op::PasswordAtLimit:
      case Op::PasswordOneMore:
      case Op::PasswordFarBeyond:
        return UFDK_ChangePassword(kPassword0, typed.c_str(), "hint", letter);
    }
    return -1;
  }

  // fsck.fat -n over the volume whose master boot record opens `area`, and
  // its label as fatlabel reads it.
  void expect_volume(const std::vector<uint8_t>& area, const std::string& label,
                     const std::string& what) {
    ASSERT_GE(area.size(), 512u) << what;
    ASSERT_TRUE(area[510] == 0x55 && area[511] == 0xAA) << what << ": no master boot record";
    const uint32_t start = load_le32(area, 446 + 8);
    const uint32_t sectors = load_le32(area, 446 + 12);
    ASSERT_LE(uint64_t{start + sectors} * 512, area.size()) << what;
    const auto file = temp_.file("volume.img");
    write_file(file, std::span(area).subspan(size_t{start} * 512, size_t{sectors} * 512));
    const auto fsck = testing::run_tool("fsck.fat -n " + file.string());
    EXPECT_EQ(fsck.status, 0) << what << ":\n" << fsck.output;
    std::string read =
        testing::run_tool(*testing::find_tool("fatlabel") + " " + file.string()).output;
    while (!read.empty() && (read.back() == '\n' || read.back() == ' ')) read.pop_back();
    EXPECT_EQ(read, label) << what;
  }

  // The private part opens with its password only, and its sectors hold a
  // volume the login labelled.
  void expect_private(const Model& m, size_t i, const Regions& regions) {
    const LunModel& lun = m.luns[i];
    const char letter = data_letter(m, i);
    const uint8_t index = data_lun_index(m, i);
    const bool enciphered = enciphers(config());
    if (lun.privateState == PrivateState::Unreadable) {
      for (const char* old : {kPassword0, kPassword1, kPassword2})
        EXPECT_EQ(UFDK_LoginPrivateArea(letter, old), 0)
            << "a forgotten key's old password opens data LUN " << i;
      return;
    }
    std::string password;
    if (lun.password) {
      password = *lun.password;
    } else {
      // Judged by OpenSSL: the one of the passwords in play the record opens with.
      bool found = false;
      for (const char* candidate : {"", kPassword0, kPassword1, kPassword2}) {
        if (unwrap_with_openssl(*drive_, index, candidate)) {
          password = candidate;
          found = true;
          break;
        }
      }
      ASSERT_TRUE(found) << "no known password opens key record " << int{index};
    }
    std::string what = "private part of data LUN " + std::to_string(i);
    if (m.shown != i) {
      if (!password.empty()) {
        EXPECT_EQ(UFDK_LoginPrivateArea(letter, ""), 0) << what;
      }
      EXPECT_EQ(UFDK_LoginPrivateArea(letter, "not-it"), 0) << what;
      ASSERT_EQ(UFDK_LoginPrivateArea(letter, password.c_str()), 1) << what;
    }
    const Region area{regions.privateFirst[i], lun.privateSectors};
    what += " (sectors " + std::to_string(area.first) + "+" + std::to_string(area.count) + ")";
    const auto stored = bytes_of(*drive_, area);
    if (lun.privateState == PrivateState::Erased) {
      EXPECT_TRUE(std::ranges::all_of(stored, [](uint8_t b) { return b == 0xFF; })) << what;
    } else {
      std::optional<std::vector<uint8_t>> key;
      if (enciphered) {
        key = unwrap_with_openssl(*drive_, index, password);
        ASSERT_TRUE(key) << what << ": the key record does not open with its password";
      }
      const bool labelled = m.shown != i && !m.writeProtected;
      expect_volume(plain_private(stored, key), labelled ? "LockedSpace" : lun.privateLabel, what);
    }
    EXPECT_EQ(UFDK_LogoutPrivateArea(letter), 1) << what;
  }

  // No letter opens from the side: the CD-ROM's letter confirms no password
  // in play, the empty one included (it keeps none of its own), so it gives
  // no guesses at all.
  void expect_no_side_door(const Model& m) {
    if (m.cdrom == 0) return;
    for (const std::string& password : passwords_in_play(config(), GetParam().op)) {
      EXPECT_EQ(UFDK_CheckPassword(password.c_str(), 'E'), 0)
          << "the CD-ROM's letter confirms \"" << password << "\"";
    }
  }

  // Every key record under every password in play, judged by OpenSSL: a
  // record that opens holds no protected private part's key, but for that
  // part's own record under that part's own password.
  void expect_key_records_guarded(const Model& m) {
    if (!enciphers(config())) return;
    struct Guarded {
      uint8_t record;
      std::string password;
      std::vector<uint8_t> key;
    };
    std::vector<Guarded> guarded;
    for (size_t i = 0; i < m.luns.size(); ++i) {
      const LunModel& lun = m.luns[i];
      if (lun.privateSectors == 0 || !lun.password || lun.password->empty()) continue;
      const uint8_t record = data_lun_index(m, i);
      if (auto key = unwrap_with_openssl(*drive_, record, *lun.password))
        guarded.push_back({record, *lun.password, std::move(*key)});
    }
    constexpr uint8_t kRecords = 3;  // a CD-ROM and two data LUNs at most
    for (uint8_t record = 0; record < kRecords; ++record) {
      for (const std::string& password : passwords_in_play(config(), GetParam().op)) {
        const auto key = unwrap_with_openssl(*drive_, record, password);
        if (!key) continue;
        for (const Guarded& g : guarded) {
          if (g.record == record && g.password.substr(0, 16) == password.substr(0, 16)) continue;
          EXPECT_FALSE(*key == g.key) << "key record " << int{record} << " opens with \""
                                      << password << "\" and holds the key that \"" << g.password
                                      << "\" guards in record " << int{g.record};
        }
      }
    }
  }

  void check(const Expect& e, int result, const Regions& before,
             const std::vector<size_t>& beforeBytes, const std::vector<uint8_t>& beforeBlock,
             const std::vector<uint8_t>& beforeKeys) {
    EXPECT_EQ(result, e.result);
    if (e.result == 0) {
      EXPECT_EQ(drive_->read_ublock_sector(0), beforeBlock);
      EXPECT_EQ(drive_->read_ublock_sector(2), beforeKeys);
    }
    // The regions the operation is not meant to change, byte for byte.
    if (!e.changes.hidden) {
      EXPECT_TRUE(digest_of(*drive_, before.hidden) == beforeBytes[0]) << "hidden area";
    }
    if (!e.changes.cdrom) {
      EXPECT_TRUE(digest_of(*drive_, before.cdrom) == beforeBytes[1]) << "CD-ROM area";
    }
    for (size_t i = 0; i < before.data.size(); ++i) {
      if (i == 0 ? e.changes.lun0 : e.changes.otherLuns) continue;
      EXPECT_TRUE(digest_of(*drive_, before.data[i]) == beforeBytes[2 + i]) << "data LUN " << i;
    }
    {
      auto handle = transport::OpenUsb(data_letter(e.after, 0));
      EXPECT_EQ(controller::IsWriteProtect(handle), e.after.writeProtected) << "write protection";
    }
    // The layout the call said it made.
    const Regions after = regions_of(*drive_);
    EXPECT_EQ(after.cdrom.count, e.after.cdrom);
    ASSERT_EQ(after.data.size(), e.after.luns.size());
    const auto luns = drive_->luns();
    for (size_t i = 0; i < e.after.luns.size(); ++i) {
      const auto& shown = luns.at(data_lun_index(e.after, i));
      EXPECT_EQ(shown.publicSectors, e.after.luns[i].publicSectors) << "data LUN " << i;
      EXPECT_EQ(shown.privateSectors, e.after.luns[i].privateSectors) << "data LUN " << i;
    }
    expect_key_records_guarded(e.after);
    // Every volume, against the tools.
    for (size_t i = 0; i < e.after.luns.size(); ++i) {
      const LunModel& lun = e.after.luns[i];
      if (lun.privateSectors != 0) expect_private(e.after, i, after);
      if (lun.publicSectors != 0) {
        expect_volume(bytes_of(*drive_, {after.data[i].first, lun.publicSectors}), lun.label,
                      "public area of data LUN " + std::to_string(i));
      }
    }
    expect_no_side_door(e.after);
  }

  void check_op_effect(Op op, const Model& m) {
    const char letter = data_letter(m, 0);
    switch (op) {
      case Op::CdromWrite: {
        const auto image = read_file(temp_.file("new.iso"));
        EXPECT_TRUE(drive_->read_flash(regions_of(*drive_).cdrom.first, 64) == image);
        break;
      }
      case Op::StoreWrite:
      case Op::StoreReplace: {
        const char* name = op == Op::StoreWrite ? "put" : "kept";
        ASSERT_EQ(UFDK_ReadDataFromHidden(temp_.file("back").c_str(), name, 1, letter, nullptr),
                  1u);
        EXPECT_TRUE(read_file(temp_.file("back")) == read_file(temp_.file("put")));
        break;
      }
      case Op::StoreDelete:
      case Op::HiddenInit:
        EXPECT_EQ(UFDK_GetFileSize("kept", 0, letter), 36u);
        break;
      case Op::StoreRead:
        EXPECT_TRUE(read_file(temp_.file("back")) == random_bytes(5000, 1));
        break;
      case Op::StoreLookups:
        if (config().field == Config::Field::None) {
          EXPECT_EQ(listed_, std::vector<std::string>{"kept"});
        }
        break;
      case Op::HiddenWriteSectors:
      case Op::HiddenReadSectors: {
        const Region hidden = regions_of(*drive_).hidden;
        const uint32_t at = op == Op::HiddenReadSectors ? 0 : kHiddenRunAt;
        EXPECT_TRUE(drive_->read_flash(hidden.first + at, kHiddenRun) ==
                    read_file(temp_.file("sectors")))
            << "not the hidden area's sectors";
        if (op == Op::HiddenWriteSectors) {
          EXPECT_EQ(UFDK_ReadDataFromHidden(temp_.file("back").c_str(), "kept", 1, letter, nullptr),
                    1u);
          EXPECT_TRUE(read_file(temp_.file("back")) == random_bytes(5000, 1));
        }
        break;
      }
      case Op::RetryLimitWipe:
      case Op::RetryLimitByLogin: {
        if (config().letter == Letter::Data0 && op == Op::RetryLimitByLogin && config().shown)
          break;  // the model holds that nothing changed
        if (config().letter != Letter::Data0) {
          // Counted toward nothing, and never the right one confirmed.
          EXPECT_EQ(UFDK_CheckPassword(kPassword0, op_letter()), 0)
              << "a letter without a password confirms data LUN 0's";
          break;
        }
        const auto hidden = bytes_of(*drive_, regions_of(*drive_).hidden);
        EXPECT_TRUE(std::ranges::all_of(hidden, [](uint8_t b) { return b == 0xFF; }))
            << "hidden area not wiped";
        break;
      }
      default:
        break;
    }
  }

  std::optional<testing::FatTools> tools_;
  std::shared_ptr<emu::VirtualDrive> drive_;
  uint32_t fieldSectors_ = 0;
  std::vector<std::string> listed_;
  std::map<std::string, std::vector<uint8_t>> fieldFiles_;
};

TEST_P(OutcomeSweep, EachAreaIsWhatTheCallSaidItMade) {
  make_start();
  if (HasFatalFailure()) return;
  const Regions before = regions_of(*drive_);
  std::vector<size_t> beforeBytes{digest_of(*drive_, before.hidden),
                                  digest_of(*drive_, before.cdrom)};
  for (const Region& r : before.data) beforeBytes.push_back(digest_of(*drive_, r));
  const auto beforeBlock = drive_->read_ublock_sector(0);
  const auto beforeKeys = drive_->read_ublock_sector(2);

  const int result = run_op(GetParam().op);
  const Expect e = expect_of(GetParam(), result);
  check(e, result, before, beforeBytes, beforeBlock, beforeKeys);
  if (result == 1) check_op_effect(GetParam().op, e.after);
  if (config().field != Config::Field::None) expect_field_store(GetParam().op, result);
}

INSTANTIATE_TEST_SUITE_P(AllDrives, OutcomeSweep, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return case_name(p.param);
                         });

// What the key-record rule above guards against, followed one step further:
// a sizing that moves the owner's LUN to another index takes its key record
// along; were a copy left at the old index, the old password would still
// unwrap the data key after the owner changed it.
class KeyRecordAfterSizing : public testing::VirtualDriveTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(KeyRecordAfterSizing, AChangedPasswordNoLongerUnwrapsTheMovedKey) {
  const bool addCdrom = GetParam();
  auto o = options_for(Family::TV7122, kHidden + (addCdrom ? 0 : kCdrom) + kData);
  o.hiddenSectors = kHidden;
  o.cdromSectors = addCdrom ? 0 : kCdrom;
  o.cipher = true;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  const char before = addCdrom ? 'E' : 'F';
  const char after = addCdrom ? 'F' : 'E';
  auto first = partition(kData, kData / 4, "old-pw", "DATA");
  const auto none = partition(0, 0, "", "");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &none, before), 1);
  ASSERT_EQ(UFDK_LoginPrivateArea(before, "old-pw"), 1);
  ASSERT_EQ(UFDK_SettingPartitionSize(addCdrom ? kCdrom : 0, 0, kHidden, before), 1);
  ASSERT_EQ(UFDK_ChangePassword("old-pw", "new-pw", "h", after), 1);

  const uint8_t owner = addCdrom ? 1 : 0;
  const auto key = unwrap_with_openssl(*drive, owner, "new-pw");
  ASSERT_TRUE(key);
  for (uint8_t record = 0; record < 3; ++record) {
    const auto old = unwrap_with_openssl(*drive, record, "old-pw");
    EXPECT_FALSE(old && *old == *key) << "key record " << int{record} << " under the old password";
  }
  EXPECT_EQ(UFDK_LoginPrivateArea(after, "old-pw"), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea(after, "new-pw"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothWays, KeyRecordAfterSizing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "CdromAdded" : "CdromRemoved";
                         });

TEST(OutcomeSweepTable, Count) {
  std::cout << all_cases().size() << " cases in the outcome sweep\n";
}

}  // namespace
}  // namespace ufdk
