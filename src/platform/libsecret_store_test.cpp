/*
 * Checks the libsecret store end to end by running this test binary a second time on a private
 * D-Bus session. The two parent tests call run_child, which prepares a temporary home and bus,
 * starts the binary again filtered to the child test, and returns the text of a result file. The
 * child picks its checks by an environment variable and writes that file; in an ordinary run it
 * skips itself. Parent and child agree only through the environment and the exact result text, so
 * step names and their order must change on both sides together.
 */
#include "platform/libsecret_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

// The checks that need a Secret Service run in a child of this program under
// a private session bus (dbus-run-session), with GNOME Keyring unlocked on
// it or without any Secret Service; they report to a result file.
constexpr const char* kModeVar = "ORV_LIBSECRET_CHILD_MODE";
constexpr const char* kResultVar = "ORV_LIBSECRET_CHILD_RESULT";

// Needs kResultVar set, which run_child does along with the mode. The temporary stream is closed
// when the statement ends, so the file is complete on return.
void report(const std::string& text) {
  std::ofstream(std::getenv(kResultVar)) << text;
}

TEST(LibsecretStoreChild, Checks) {
  const char* mode = std::getenv(kModeVar);
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of LibsecretStoreTest";
  auto store = system_secret_store();
  if (std::string(mode) == "no-service") {
    auto opened = store->open();
    report(opened ? "opened" : opened.error().code + "|" + opened.error().message);
    return;
  }
  std::string out;
  // A failed step does not stop the run: each one appends "name=ok " or "name=FAIL ", so the
  // parent sees all of them at once.
  auto step = [&](bool ok, const char* name) { out += std::string(name) + (ok ? "=ok " : "=FAIL "); };
  const SecretKey key{"org.example.test", "token"}, other{"org.example.test", "other"};
  step(store->open().has_value(), "open");
  auto missing = store->read(key);
  // The outer result tells whether the call worked, the inner optional whether a secret exists: a
  // missing item is a success holding nothing.
  step(missing && !*missing, "read_missing");
  step(store->write(key, " s1 ", "test item").has_value(), "write");
  step(store->write(key, "s2", "test item").has_value(), "replace");
  // Same service, different account: erasing `key` later must leave this one alone.
  step(store->write(other, "o1", "test item").has_value(), "write_other");
  auto got = store->read(key);
  step(got && *got == std::optional<std::string>("s2"), "read");
  auto erased = store->erase(key);
  step(erased && *erased, "erase");
  auto again = store->erase(key);
  step(again && !*again, "erase_missing");
  auto kept = store->read(other);
  step(kept && *kept == std::optional<std::string>("o1"), "other_kept");
  // A secret is kept whole, a NUL byte included; bytes that are not text are
  // refused on the way in and, left by another program, on the way out.
  const std::string with_nul("a\0b", 3);
  // The explicit length 3 keeps the NUL; built from the literal alone, the string would end after
  // "a".
  step(store->write(key, with_nul, "test item").has_value(), "write_nul");
  auto whole = store->read(key);
  step(whole && *whole == std::optional<std::string>(with_nul), "read_nul");
  // 0xff occurs nowhere in valid UTF-8. The value stored before must survive the refusal.
  auto refused = store->write(key, "\xff\xfe", "test item");
  step(!refused && refused.error().code == "secret_store_write_failed", "write_not_text");
  auto unchanged = store->read(key);
  step(unchanged && *unchanged == std::optional<std::string>(with_nul), "read_after_refusal");
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SecretValue* raw = secret_value_new("\xff\xfe", 2, "application/octet-stream");
  // Goes around the store, which refuses such bytes, and uses the attributes of `other` so that
  // the next read of that key meets them.
  const bool planted = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "test item", raw, nullptr,
                                                         nullptr, "service", other.service.c_str(), "account",
                                                         other.account.c_str(), nullptr);
  secret_value_unref(raw);
  step(planted, "plant_not_text");
  auto not_text = store->read(other);
  step(!not_text && not_text.error().code == "secret_store_read_failed", "read_not_text");
  report(out);
}

// The script is shell code run on the new bus before the checks. The exec is appended directly to
// it, so a non-empty script must end with a separator such as "; ".
std::string run_child(const std::string& mode, const std::string& script) {
  test::TempDir home;
  const auto result = home.path() / "result.txt";
  std::filesystem::create_directories(home.path() / "run");
  // The XDG runtime directory has to be accessible to its owner alone (mode 0700).
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  // Set before the spawn so that the child inherits it; the desktop's own display and bus address
  // are withheld.
  test::ScopedEnv env;
  env.set(kModeVar, mode)
      .set(kResultVar, result.string())
      .set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home.path() / "data").string())
      .set("XDG_RUNTIME_DIR", (home.path() / "run").string())
      .set("DISPLAY", std::nullopt)
      .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // A session bus that can start no service on demand: only what the script
  // starts itself is there.
  const auto config = home.path() / "session.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" << home.path().string() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // Resolved here, since inside the shell the same link would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The argument after the script becomes $0, so the path needs no quoting of its own. With exec
  // the test program takes the shell's place, and the bus lasts as long as it does.
  auto child = test::ChildProcess::spawn({"dbus-run-session", "--config-file=" + config.string(), "--", "sh", "-c",
                                          script + "exec \"$0\" --gtest_filter=LibsecretStoreChild.Checks", self},
                                         home.path() / "child.log");
  // Waits about 15 s at most (1500 times 10 ms), then reads whatever result there is.
  for (int i = 0; i < 1500 && child.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = test::read_file_or_empty(result);
  if (text.empty()) {
    text = "no result; child log: " + test::read_file_or_empty(home.path() / "child.log");
  }
  return text;
}

TEST(LibsecretStoreTest, RoundTripWithGnomeKeyring) {
  if (!test::program_available("dbus-run-session") || !test::program_available("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  // The daemon claims the Secret Service name after --unlock has returned; on a
  // loaded machine the first calls could come before it. Wait for the name
  // (up to 5 s) before the checks start.
  const std::string got = run_child(
      "keyring",
      "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
      "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
      "| grep -q 'boolean true'; do sleep 0.05; i=$((i+1)); done; ");
  // Compares the whole text, trailing space included, so a step that failed, went missing or moved
  // shows in the difference.
  EXPECT_EQ(got,
            "open=ok read_missing=ok write=ok replace=ok write_other=ok read=ok erase=ok erase_missing=ok "
            "other_kept=ok write_nul=ok read_nul=ok write_not_text=ok read_after_refusal=ok plant_not_text=ok "
            "read_not_text=ok ");
}

TEST(LibsecretStoreTest, WithoutASecretServiceOpenFailsWithLibsecretsMessage) {
  if (!test::program_available("dbus-run-session")) GTEST_SKIP() << "dbus-run-session not installed";
  const std::string got = run_child("no-service", "");
  ASSERT_TRUE(got.starts_with("secret_store_open_failed|")) << got;
  // Only asks for some text after the bar, as the wording is libsecret's own.
  EXPECT_GT(got.size(), std::string("secret_store_open_failed|").size());
}

}  // namespace
}  // namespace orv
