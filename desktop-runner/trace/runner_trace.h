#pragma once

#include <glib.h>

G_BEGIN_DECLS

// The stand-in embedder and plugins report what happens to them as one line per event, appended to
// the file named by VANTREL_RUNNER_TRACE, so that tests of the runner can check order and counts
// from outside the process. Nothing is written when the variable is unset.
void runner_trace(const char* format, ...) G_GNUC_PRINTF(1, 2);

// With the trace on, watches the thread-default main loop of the caller for stalls: a
// high-priority timer every few milliseconds notes how late it comes, and each lateness of
// RUNNER_TRACE_STALL_MS or more is a line "main-loop-stall ms=N". Nothing runs without the trace.
#define RUNNER_TRACE_STALL_MS 5
void runner_trace_watch_main_loop(void);

// A string as it appears in a trace line: double-quoted with C escapes, or null.
gchar* runner_trace_quote(const gchar* text);

// A string vector as it appears in a trace line: ["a", "b"], [] when empty, or null.
gchar* runner_trace_quote_vector(gchar** strings);

G_END_DECLS
