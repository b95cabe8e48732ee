/*
 * Delivers messages by channel name inside the process: a table holds at most one handler per
 * channel, and sending calls that handler directly, before the send returns. The table owns the
 * names and handlers, so replacing, removing or disposing of an entry also releases its user data.
 * Once disposed, the messenger has no table; it then ignores new handlers and reports messages as
 * unhandled.
 */
#include "flutter_linux/fl_messenger.h"

struct _FlMessenger {
  GObject parent_instance;

  // channel name -> Handler
  GHashTable* handlers;
};

// GObject's type macros expand to C casts, which GCC reports here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(FlMessenger, fl_messenger, G_TYPE_OBJECT)
#pragma GCC diagnostic pop

namespace {

struct Handler {
  FlMessageHandler function;
  gpointer user_data;
  GDestroyNotify destroy_notify;
};

void handler_free(gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  // Without a notify, user_data remains the caller's to release.
  if (handler->destroy_notify != nullptr) {
    handler->destroy_notify(handler->user_data);
  }
  g_free(handler);
}

}  // namespace

static void fl_messenger_dispose(GObject* object) {
  FlMessenger* self = FL_MESSENGER(object);
  // The field is cleared before the table is released, so a destroy_notify that calls back into
  // the messenger finds no table, and a second dispose does nothing.
  g_clear_pointer(&self->handlers, g_hash_table_unref);
  G_OBJECT_CLASS(fl_messenger_parent_class)->dispose(object);
}

static void fl_messenger_class_init(FlMessengerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_messenger_dispose;
}

static void fl_messenger_init(FlMessenger* self) {
  self->handlers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, handler_free);
}

FlMessenger* fl_messenger_new() {
  return FL_MESSENGER(g_object_new(fl_messenger_get_type(), nullptr));
}

void fl_messenger_set_message_handler(FlMessenger* self, const gchar* channel,
                                      FlMessageHandler function, gpointer user_data,
                                      GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_MESSENGER(self));
  g_return_if_fail(channel != nullptr);
  if (self->handlers == nullptr) {
    return;
  }
  // A null function unregisters the channel; the user_data and destroy_notify passed with it are
  // not used.
  if (function == nullptr) {
    g_hash_table_remove(self->handlers, channel);
    return;
  }
  auto* handler = g_new0(Handler, 1);
  *handler = Handler{function, user_data, destroy_notify};
  // Frees the old key and handler, which runs the old destroy_notify.
  g_hash_table_replace(self->handlers, g_strdup(channel), handler);
}

gboolean fl_messenger_send(FlMessenger* self, const gchar* channel, const gchar* message) {
  g_return_val_if_fail(FL_IS_MESSENGER(self), FALSE);
  if (self->handlers == nullptr) {
    return FALSE;
  }
  auto* handler = static_cast<Handler*>(g_hash_table_lookup(self->handlers, channel));
  if (handler == nullptr) {
    return FALSE;
  }
  // The function may replace its own channel and so free handler, which must not be read after
  // this call.
  handler->function(self, channel, message, handler->user_data);
  return TRUE;
}
