/*
 * Appends formatted events to the file named by an environment variable, and renders strings and
 * string vectors for use inside those events. runner_trace reads the variable, opens the file and
 * closes it again on each call, so no descriptor is held between events. The quoting functions
 * return new strings that the caller must free.
 */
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
  g_autofree gchar* line = g_strconcat(event, "\n", nullptr);

  // One append per line keeps lines whole when the first and a later instance write at once.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  size_t length = strlen(line);
  // A failed write returns -1, which also differs from the length and so takes the same warning
  // path.
  ssize_t written = write(fd, line, length);
  if (written != static_cast<ssize_t>(length)) {
    g_warning("trace line to %s was cut short", path);
  }
  close(fd);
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
