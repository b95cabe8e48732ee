// MyApplication driven in this process, where a test can do what no launch from outside can:
// keep the primary instance alive after its window is gone.

#include "my_application.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "child_process.h"
#include "desktop_session.h"
#include "trace_file.h"

using namespace std::chrono_literals;

namespace {

// Points the environment of the test process itself at the private desktop, because the
// application runs in here and not in a child that could be given its own variables.
class MyApplicationTest : public ::testing::Test {
 protected:
  MyApplicationTest() {
    for (const auto& [name, value] : session_.variables()) {
      // An empty value means removal, as in environment_with; setenv would leave the variable
      // present but empty.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    setenv("VANTREL_RUNNER_TRACE", trace_.path().c_str(), 1);
  }

  // Must stay above trace_, whose path comes from this session's directory: members are built in
  // declaration order, and both exist before the constructor body runs.
  DesktopSession session_;
  TraceFile trace_{session_.directory() / "trace"};
};

// Steps through the relaunch from the main loop, which must keep running for GTK to answer.
struct Relaunch {
  // The three pointers are borrowed from the test, which keeps them valid while the main loop
  // runs.
  MyApplication* application;
  const DesktopSession* session;
  const TraceFile* trace;
  std::unique_ptr<ChildProcess> second;
  bool window_destroyed = false;
  bool timed_out = false;
  // Monotonic time in microseconds, so the 30 seconds start when the struct is created and clock
  // changes do not affect them.
  gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
};

// Runs on each timer tick and moves on by counting window-shown events: at one it destroys the
// window and starts the second process, at two it quits. Past the deadline it quits as well, so
// that a missing window cannot hang the test.
gboolean relaunch_step(gpointer data) {
  auto* state = static_cast<Relaunch*>(data);
  if (g_get_monotonic_time() > state->deadline) {
    state->timed_out = true;
    g_application_quit(G_APPLICATION(state->application));
    return G_SOURCE_REMOVE;
  }
  size_t shown = state->trace->events("window-shown").size();
  // The count stays at one until the rebuilt window appears, so the flag keeps later ticks from
  // destroying and launching again.
  if (!state->window_destroyed && shown == 1) {
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(state->application));
    gtk_widget_destroy(GTK_WIDGET(windows->data));
    state->window_destroyed = true;
    state->second = std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTREL_RUNNER_BIN_DIR "/desktop-runner", "--second"},
        state->session->environment({{"VANTREL_RUNNER_TRACE", state->trace->path().string()}}));
  } else if (state->window_destroyed && shown == 2) {
    // Quitting ends g_application_run even though the test still has a hold on the application.
    g_application_quit(G_APPLICATION(state->application));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

TEST_F(MyApplicationTest, IsTheUniqueCommandLineApplicationOfTheProduct) {
  MyApplication* application = my_application_new();
  EXPECT_STREQ(g_type_name(my_application_get_type()), "MyApplication");
  EXPECT_EQ(g_type_parent(my_application_get_type()), GTK_TYPE_APPLICATION);
  EXPECT_STREQ(g_get_prgname(), "network.vantrel.vpn");
  EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(application)), "network.vantrel.vpn");
  EXPECT_EQ(g_application_get_flags(G_APPLICATION(application)),
            G_APPLICATION_HANDLES_COMMAND_LINE);
  g_object_unref(application);
}

TEST_F(MyApplicationTest, LaunchWithoutAWindowRebuildsItWithTheFirstArguments) {
  MyApplication* application = my_application_new();
  // Stands for whatever keeps a real instance running without a window, such as a tray icon.
  g_application_hold(G_APPLICATION(application));
  Relaunch state{application, &session_, &trace_, nullptr};
  // The timer first fires inside g_application_run below; state is a local of this test and so
  // outlives that call.
  g_timeout_add(50, relaunch_step, &state);

  // Writable arrays, since g_application_run takes char**. The count of 3 leaves out the closing
  // null pointer.
  char program[] = "desktop-runner";
  char first[] = "--first";
  char value[] = "two words";
  char* argv[] = {program, first, value, nullptr};
  int status = g_application_run(G_APPLICATION(application), 3, argv);
  g_application_release(G_APPLICATION(application));
  g_object_unref(application);

  // Checked first, because after a time-out the second process may never have been started.
  ASSERT_FALSE(state.timed_out) << "no second window appeared";
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(state.second);
  auto second_status = state.second->wait_for_exit(10s);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);

  // Expected twice: the rebuilt window gets the first launch's arguments again, and "--second"
  // must not show up.
  std::string first_arguments = R"(project-arguments ["--first", "two words"])";
  EXPECT_EQ(trace_.events("project-arguments"),
            (std::vector<std::string>{first_arguments, first_arguments}));
  EXPECT_EQ(trace_.events("view-created").size(), 2u);
  // The launch found no window, so there was nothing to raise.
  EXPECT_TRUE(trace_.events("window-plugin-activate").empty());
}

TEST_F(MyApplicationTest, ActivatingInProcessWhileTheWindowExistsBuildsNoSecondWindow) {
  MyApplication* application = my_application_new();
  GError* error = nullptr;
  // An application has to be registered before it can be activated; g_application_run would do
  // this itself, but is not used here.
  ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, &error))
      << (error != nullptr ? error->message : "");

  // Neither activation comes over D-Bus, so no emission hook runs before them.
  g_application_activate(G_APPLICATION(application));
  g_application_activate(G_APPLICATION(application));

  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  EXPECT_EQ(g_list_length(windows), 1u);
  EXPECT_EQ(trace_.events("view-created").size(), 1u);
  // Nine is one full round of plugins; a second view would have brought the count to 18.
  EXPECT_EQ(trace_.events("plugin-registered").size(), 9u);

  // The list is fetched anew on each pass because destroying a window takes it off the
  // application's list; an empty list is null and ends the loop.
  while (GList* left = gtk_application_get_windows(GTK_APPLICATION(application))) {
    gtk_widget_destroy(GTK_WIDGET(left->data));
  }
  g_object_unref(application);
}
