// The qpreg tool against a real hive: set, get, list and its error codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Registry.h"
#include "tests/support/TestEnv.h"

namespace {

// Finds the tool binary by checking two build subdirectories in turn and returning the first path
// that exists. If neither exists it falls back to the bare name and leaves the lookup to the
// command runner.
std::string qpreg() {
  for (const char* sub : {"platform", "platform/tools"}) {
    auto p = qp::test::buildDir() / sub / "qpreg";
    if (std::filesystem::exists(p)) return p.string();
  }
  return "qpreg";
}

TEST(Qpreg, SetsGetsAndListsValues) {
  // The listing of HKLM\SOFTWARE below expects only the key written here, so this test depends on
  // the root starting with no other keys.
  qp::test::TempMachineRoot root;
  std::string tool = qpreg();
  // The key is single-quoted in the command because the path holds backslashes. The sets use the
  // long hive name, while the get below uses HKLM in other letter case.
  const std::string key = "'HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVEL\\QEL'";
  EXPECT_EQ(qp::test::runCommand(tool + " set " + key + " 'Data Path' REG_SZ '/srv/mail box'").status, 0);
  EXPECT_EQ(qp::test::runCommand(tool + " set " + key + " 'ISP Log To File' REG_DWORD 1").status, 0);

  // Both the key path and the value name differ in case from what was set, so this checks that
  // lookup ignores case. Get prints only the data followed by a newline.
  auto got = qp::test::runCommand(tool + " get 'HKLM\\software\\tarvel\\qel' 'data PATH'");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.output, "/srv/mail box\n");

  // List prints one line per value, with the name, type and data separated by tabs, in the order
  // the values were first written.
  auto listed = qp::test::runCommand(tool + " list " + key);
  EXPECT_EQ(listed.output, "Data Path\tREG_SZ\t/srv/mail box\nISP Log To File\tREG_DWORD\t1\n");
  // Subkeys are listed in square brackets; the sets above created the only key under SOFTWARE.
  auto top = qp::test::runCommand(tool + " list 'HKLM\\SOFTWARE'");
  EXPECT_EQ(top.output, "[TARVEL]\n");

  // The program sees what the tool wrote.
  qp::platform::RegKey k;
  // Reads through the library rather than the tool, to show that both use one hive.
  ASSERT_EQ(qp::platform::RegKey::open(qp::platform::Hive::LocalMachine, "SOFTWARE\\TARVEL\\QEL",
                                       qp::platform::KEY_READ, k),
            qp::platform::ERROR_SUCCESS);
  std::uint32_t n = 0;
  // The name is in lower case again. The DWORD that the tool received as the text "1" reads back
  // as the number 1.
  EXPECT_EQ(k.queryDword("isp log to file", n), qp::platform::ERROR_SUCCESS);
  EXPECT_EQ(n, 1u);
}

TEST(Qpreg, ReportsErrorsByCode) {
  qp::test::TempMachineRoot root;
  std::string tool = qpreg();
  // Each case pairs arguments with the exact exit status the tool must return: a missing key, an
  // unsupported type, bad DWORD text and an unknown verb. The last two share one status.
  struct {
    std::string args;
    int status;
  } cases[] = {
      {"get 'HKLM\\SOFTWARE\\NONE' x", 2},
      {"set 'HKLM\\SOFTWARE\\X' v REG_BINARY 00", 255},  // unsupported type, capped
      {"set 'HKLM\\SOFTWARE\\X' v REG_DWORD abc", 87},
      {"frobnicate 'HKLM\\SOFTWARE'", 87},
  };
  for (const auto& c : cases) EXPECT_EQ(qp::test::runCommand(tool + " " + c.args).status, c.status) << c.args;

  ASSERT_EQ(qp::test::runCommand(tool + " set 'HKLM\\SOFTWARE\\X' v REG_SZ a").status, 0);
  // With the hive file made owner-read-only, the next set fails, and the get after it shows the
  // old value "a" is kept.
  std::filesystem::permissions(qp::platform::hiveFile(qp::platform::Hive::LocalMachine),
                               std::filesystem::perms::owner_read);
  EXPECT_EQ(qp::test::runCommand(tool + " set 'HKLM\\SOFTWARE\\X' v REG_SZ b").status, 5);
  EXPECT_EQ(qp::test::runCommand(tool + " get 'HKLM\\SOFTWARE\\X' v").output, "a\n");
}

// A known setting written with another type than the programs read it
// with is written, and a warning says it will not be used.
TEST(Qpreg, WarnsWhenAKnownSettingGetsAnotherType) {
  qp::test::TempMachineRoot root;
  std::string tool = qpreg();
  // Each set must exit with status 0 and print either the exact warning or nothing. The second
  // case names the key with only a leading backslash and in lower case, and it still matches the
  // known setting. REG_EXPAND_SZ for a string setting, an unknown name and another key all stay
  // silent.
  struct {
    std::string args;
    std::string warning;  // empty: none
  } cases[] = {
      {"'HKLM\\SOFTWARE\\TARVEL\\QEL' 'SMTP Listener Port' REG_DWORD 2626",
       "qpreg: warning: \"SMTP Listener Port\" is read as REG_SZ; written as REG_DWORD it is not used and its "
       "default applies (write REG_SZ instead)\n"},
      {"'\\software\\tarvel\\qel' 'isp direct mx' REG_SZ 1",
       "qpreg: warning: \"isp direct mx\" is read as REG_DWORD; written as REG_SZ it is not used and its "
       "default applies (write REG_DWORD instead)\n"},
      {"'HKLM\\SOFTWARE\\TARVEL\\QEL' 'SMTP Listener Port' REG_SZ 2626", ""},
      {"'HKLM\\SOFTWARE\\TARVEL\\QEL' 'Data Path' REG_EXPAND_SZ /srv", ""},
      {"'HKLM\\SOFTWARE\\TARVEL\\QEL' 'SMTP Log to file' REG_DWORD 1", ""},
      {"'HKLM\\SOFTWARE\\TARVEL\\QEL' 'Something Else' REG_DWORD 1", ""},
      {"'HKLM\\SOFTWARE\\OTHER' 'SMTP Listener Port' REG_DWORD 1", ""},
  };
  for (const auto& c : cases) {
    auto result = qp::test::runCommand(tool + " set " + c.args);
    EXPECT_EQ(result.status, 0) << c.args;
    EXPECT_EQ(result.output, c.warning) << c.args;
  }
  // The value was written all the same.
  EXPECT_EQ(qp::test::runCommand(tool + " get 'HKLM\\SOFTWARE\\TARVEL\\QEL' 'ISP Direct MX'").output, "1\n");
}

}  // namespace

namespace {

// A process that has read the hive sees each later change of another
// process at once, also when the changes keep the file the same size.
TEST(Qpreg, ProgramSeesEveryChangeTheToolMakes) {
  qp::test::TempMachineRoot root;
  std::string tool = qpreg();
  namespace pf = qp::platform;
  // The handle is opened once before the loop, so every query goes through a process that has
  // already loaded the hive.
  pf::RegKey key;
  ASSERT_EQ(pf::RegKey::create(pf::Hive::LocalMachine, "SOFTWARE\\TARVEL\\QEL", pf::KEY_ALL_ACCESS, key),
            pf::ERROR_SUCCESS);
  for (int i = 0; i < 20; ++i) {
    // i % 2 gives 0, 1, 0, 1 and so on, so each write flips the data without changing any length.
    std::uint32_t value = i % 2;
    ASSERT_EQ(qp::test::runCommand(tool + " set 'HKLM\\SOFTWARE\\TARVEL\\QEL' 'SMTP Log to file' REG_DWORD " +
                                   std::to_string(value))
                  .status,
              0);
    // 99 is neither value written, so a query that leaves seen untouched cannot pass.
    std::uint32_t seen = 99;
    ASSERT_EQ(key.queryDword("SMTP Log to file", seen), pf::ERROR_SUCCESS);
    EXPECT_EQ(seen, value) << "change " << i;
  }
}

}  // namespace
