// The real db2convert with its dialog on a display of its own (a virtual X
// server, no window manager): a run that fails shows "IMPORT FAILED", a key
// answers it, the run writes its summary, and the program ends once its
// dialog is closed. The keys are sent by an X client of the test's own to
// the windows the program shows, as the X server delivers a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.h"
#include "convert/run_report.h"

#ifdef DB2CONVERT_PATH

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);
constexpr xcb_keysym_t kReturn = 0xff0d;

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const fs::path candidate = fs::path(rest.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// A child process whose exit is awaited with a time limit; killed when the
// object goes while it still runs.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Runs `argv` in `folder` with the environment `env`; `keepFd` stays open
  // in the child; stdout and stderr go to `output` (empty: inherited).
  bool Start(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& folder,
             int keepFd = -1, const fs::path& output = {}) {
    std::vector<char*> args, envp;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!output.empty()) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      }
      if (chdir(folder.c_str()) != 0) _exit(127);
      for (int fd = 3; fd < 256; ++fd) {
        if (fd != keepFd) close(fd);
      }
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  // Whether it has ended (its exit code then in ExitCode()).
  bool Exited() {
    if (exited_ || pid_ <= 0) return exited_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }
  int ExitCode() const { return exitCode_; }
  void Terminate() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

// Polls `done` every few milliseconds until it holds or the patience ran
// out; answers `done`.
template <typename Done>
bool Eventually(Done done) {
  const Clock::time_point until = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A virtual X server (Xvfb) on a display number it chooses itself, so that
// tests running at once do not meet, with no window manager.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& xvfb, const fs::path& folder) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const bool started = server_.Start(
        {xvfb, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {},
        folder, fds[1], folder / "xvfb.txt");
    close(fds[1]);
    std::string number;
    struct pollfd wait = {fds[0], POLLIN, 0};
    while (started && poll(&wait, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1))) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    server_.Terminate();
    Eventually([&] { return server_.Exited(); });
  }

  // ":N", empty when the server did not start.
  const std::string& Name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

// The test's own connection to the display: finds the program's windows by
// their title and sends them keys (as events from the X server to the
// window; whether a key typed would reach it is told by the focus).
class XClient {
 public:
  explicit XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~XClient() { xcb_disconnect(connection_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool Connected() const { return root_ != 0; }

  // A top-level window on the screen (mapped, viewable) titled `title`.
  std::optional<xcb_window_t> ShownWindow(const std::string& title) {
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (tree == nullptr) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      if (Viewable(children[i]) && Title(children[i]) == title) found = children[i];
    }
    std::free(tree);
    return found;
  }

  // Presses and releases the key that makes `keysym` at `window`.
  void SendKey(xcb_window_t window, xcb_keysym_t keysym) {
    const xcb_keycode_t code = KeyCode(keysym);
    for (const std::uint8_t type : {std::uint8_t{XCB_KEY_PRESS}, std::uint8_t{XCB_KEY_RELEASE}}) {
      xcb_key_press_event_t event{};
      event.response_type = type;
      event.detail = code;
      event.root = root_;
      event.event = window;
      event.same_screen = 1;
      const std::uint32_t mask =
          type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
      xcb_send_event(connection_, 0, window, mask, reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection_);
  }

  // The window that has the keyboard focus.
  xcb_window_t Focus() {
    xcb_get_input_focus_reply_t* f =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const xcb_window_t focus = f != nullptr ? f->focus : 0;
    std::free(f);
    return focus;
  }

 private:
  bool Viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
  }

  std::string Title(xcb_window_t window) {
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    std::string title;
    if (p != nullptr) {
      title.assign(static_cast<const char*>(xcb_get_property_value(p)),
                   static_cast<std::size_t>(xcb_get_property_value_length(p)));
    }
    std::free(p);
    return title;
  }

  xcb_keycode_t KeyCode(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    xcb_keycode_t code = 0;
    if (map != nullptr) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      const int perCode = map->keysyms_per_keycode;
      for (int i = 0; i < count * perCode && code == 0; ++i) {
        if (syms[i] == keysym) code = static_cast<xcb_keycode_t>(setup->min_keycode + i / perCode);
      }
    }
    std::free(map);
    return code;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

TEST(DialogOnADisplayTest, ImportFailedIsAnsweredWithAKeyWithoutAWindowManager) {
  const std::optional<std::string> xvfb = FindProgram("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  app_test::TempFolder scratch;
  const fs::path folder = scratch.path() / "practice";  // no tables: the run fails
  fs::create_directories(folder);
  const VirtualDisplay display(*xvfb, scratch.path());
  ASSERT_FALSE(display.Name().empty()) << app_test::ReadFile(scratch.path() / "xvfb.txt");
  XClient x(display.Name());
  ASSERT_TRUE(x.Connected());

  // The leak checker would blame the display's session bus library for
  // what it keeps until the process ends.
  const fs::path suppressions = scratch.path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  std::vector<std::string> env = {"DISPLAY=" + display.Name(),
                                  "XAUTHORITY=" + (scratch.path() / "none").string(),
                                  "LSAN_OPTIONS=suppressions=" + suppressions.string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  Child program;
  ASSERT_TRUE(program.Start({DB2CONVERT_PATH}, env, folder, -1, scratch.path() / "output.txt"));
  const auto output = [&] { return app_test::ReadFile(scratch.path() / "output.txt"); };

  // The box, captioned with the program's name, over the dialog.
  std::optional<xcb_window_t> box;
  ASSERT_TRUE(
      Eventually([&] { return (box = x.ShownWindow("db2convert")).has_value() || program.Exited(); }));
  ASSERT_FALSE(program.Exited()) << program.ExitCode() << "\n" << output();
  EXPECT_TRUE(x.ShownWindow("VELTRIX v2011 DB2 Conversion").has_value());
  // With no window manager to give it, the box has taken the keyboard
  // focus itself: what the user types goes to it.
  EXPECT_TRUE(Eventually([&] { return x.Focus() == *box; }));
  x.SendKey(*box, kReturn);
  EXPECT_TRUE(Eventually([&] { return !x.ShownWindow("db2convert").has_value(); }))
      << "the box did not take the key";

  // The run goes on to its summary, then the dialog takes the key that
  // closes it.
  const fs::path log = folder / kRunLogName;
  ASSERT_TRUE(Eventually([&] { return app_test::ReadFile(log).find("\nLog file: ") != std::string::npos; }))
      << app_test::ReadFile(log);
  ASSERT_TRUE(Eventually([&] {
    if (const std::optional<xcb_window_t> dialog = x.ShownWindow("VELTRIX v2011 DB2 Conversion")) {
      x.SendKey(*dialog, kReturn);
    }
    return program.Exited();
  })) << "the finished dialog did not take the key";
  EXPECT_EQ(program.ExitCode(), 1) << output();
  const std::string written = app_test::ReadFile(log);
  EXPECT_NE(written.find("\nIMPORT FAILED\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nFolders converted: 0 of 1\n"), std::string::npos) << written;
}

}  // namespace

#endif  // DB2CONVERT_PATH
