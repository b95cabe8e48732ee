#include "runner_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

void runner_trace(const char* format, ...) {
  const gchar* path = g_getenv("VANTREL_RUNNER_TRACE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  g_autofree gchar* event = g_strdup_vprintf(format, arguments);
  va_end(arguments);
  // With VANTREL_RUNNER_TRACE_TIMES=1 each line ends in the time it was written, in microseconds
  // of the monotonic clock (g_get_monotonic_time), so that a benchmark can time every step
  // exactly instead of watching the file.
  g_autofree gchar* line =
      g_strcmp0(g_getenv("VANTREL_RUNNER_TRACE_TIMES"), "1") == 0
          ? g_strdup_printf("%s t=%" G_GINT64_FORMAT "\n", event, g_get_monotonic_time())
          : g_strconcat(event, "\n", nullptr);

  // One append per line keeps lines whole when the first and a later instance write at once.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  size_t length = strlen(line);
  ssize_t written = write(fd, line, length);
  if (written != static_cast<ssize_t>(length)) {
    g_warning("trace line to %s was cut short", path);
  }
  close(fd);
}

namespace {

constexpr guint kWatchIntervalMs = 4;

struct LoopWatch {
  gint64 expected = 0;
};

gboolean watch_tick(gpointer data) {
  auto* watch = static_cast<LoopWatch*>(data);
  const gint64 now = g_get_monotonic_time();
  const gint64 late = now - watch->expected;
  if (late >= RUNNER_TRACE_STALL_MS * G_TIME_SPAN_MILLISECOND) {
    runner_trace("main-loop-stall ms=%.1f", static_cast<double>(late) / G_TIME_SPAN_MILLISECOND);
  }
  watch->expected = now + kWatchIntervalMs * G_TIME_SPAN_MILLISECOND;
  return G_SOURCE_CONTINUE;
}

}  // namespace

void runner_trace_watch_main_loop() {
  const gchar* path = g_getenv("VANTREL_RUNNER_TRACE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  auto* watch = new LoopWatch;
  watch->expected = g_get_monotonic_time() + kWatchIntervalMs * G_TIME_SPAN_MILLISECOND;
  GSource* source = g_timeout_source_new(kWatchIntervalMs);
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, watch_tick, watch, [](gpointer data) { delete static_cast<LoopWatch*>(data); });
  g_source_set_name(source, "main-loop watch");
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

gchar* runner_trace_quote(const gchar* text) {
  if (text == nullptr) {
    return g_strdup("null");
  }
  // Escaping turns a line break into a backslash sequence, so quoted text cannot split an event
  // over two lines.
  g_autofree gchar* escaped = g_strescape(text, nullptr);
  return g_strdup_printf("\"%s\"", escaped);
}

gchar* runner_trace_quote_vector(gchar** strings) {
  if (strings == nullptr) {
    return g_strdup("null");
  }
  GString* out = g_string_new("[");
  for (gchar** s = strings; *s != nullptr; ++s) {
    g_autofree gchar* quoted = runner_trace_quote(*s);
    if (s != strings) {
      g_string_append(out, ", ");
    }
    g_string_append(out, quoted);
  }
  g_string_append_c(out, ']');
  // FALSE frees only the GString wrapper; its character buffer passes to the caller.
  return g_string_free(out, FALSE);
}
