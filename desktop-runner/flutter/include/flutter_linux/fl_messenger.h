#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

// Carries the interface's requests to the plugins that answer them, one handler per channel.
G_DECLARE_FINAL_TYPE(FlMessenger, fl_messenger, FL, MESSENGER, GObject)

typedef void (*FlMessageHandler)(FlMessenger* messenger, const gchar* channel, const gchar* message,
                                 gpointer user_data);

FlMessenger* fl_messenger_new(void);

// Replaces the channel's handler; a NULL handler removes it.
void fl_messenger_set_message_handler(FlMessenger* messenger, const gchar* channel,
                                      FlMessageHandler handler, gpointer user_data,
                                      GDestroyNotify destroy_notify);

// Returns FALSE when no handler listens on the channel.
gboolean fl_messenger_send(FlMessenger* messenger, const gchar* channel, const gchar* message);

G_END_DECLS
