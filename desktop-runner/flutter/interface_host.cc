/*
 * Builds one centred column of GTK widgets from files under the assets path: a logo, then the
 * product name or an error line, then a line showing the start arguments. A missing logo is
 * skipped, while a missing name is reported in the window, so the page is built whatever the
 * assets hold. Text from outside goes through g_markup_printf_escaped before label_with_markup
 * sees it.
 */
#include "interface_host.h"

// The interface is deliberately small: the product name from its own assets, its logo, and the
// arguments it was started with, so a person looking at the window can tell what reached it.

static GtkWidget* label_with_markup(const gchar* markup) {
  // The markup must already be escaped: a bare ampersand, as in "A & B", would make GTK reject the
  // whole string.
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  return label;
}

static gchar* product_name(const gchar* assets_path) {
  g_autofree gchar* path = g_build_filename(assets_path, "assets", "interface.ini", nullptr);
  g_autoptr(GKeyFile) description = g_key_file_new();
  if (!g_key_file_load_from_file(description, path, G_KEY_FILE_NONE, nullptr)) {
    return nullptr;
  }
  // The null locale selects the current one, with the untranslated key as fallback. A missing key
  // gives null, just like an unreadable file, and the caller frees the string.
  return g_key_file_get_locale_string(description, "interface", "product_name", nullptr, nullptr);
}

static gchar* arguments_text(gchar** arguments) {
  if (arguments == nullptr || arguments[0] == nullptr) {
    return g_strdup("Started without arguments");
  }
  g_autofree gchar* joined = g_strjoinv(" ", arguments);
  return g_strdup_printf("Started with: %s", joined);
}

GtkWidget* interface_host_build(const gchar* assets_path, gchar** arguments) {
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_valign(page, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(page, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(page, 24);
  gtk_widget_set_margin_end(page, 24);

  g_autofree gchar* logo_path =
      g_build_filename(assets_path, "assets", "images", "icon.png", nullptr);
  // The image is scaled to fit the square with its proportions kept, so 256 by 128 pixels become
  // 128 by 64.
  g_autoptr(GdkPixbuf) logo = gdk_pixbuf_new_from_file_at_size(logo_path, 128, 128, nullptr);
  if (logo != nullptr) {
    gtk_box_pack_start(GTK_BOX(page), gtk_image_new_from_pixbuf(logo), FALSE, FALSE, 0);
  }

  g_autofree gchar* name = product_name(assets_path);
  if (name != nullptr) {
    g_autofree gchar* markup = g_markup_printf_escaped(
        "<span foreground='#ffffff' size='xx-large' weight='bold'>%s</span>", name);
    gtk_box_pack_start(GTK_BOX(page), label_with_markup(markup), FALSE, FALSE, 0);
  } else {
    g_autofree gchar* markup = g_markup_printf_escaped(
        "<span foreground='#ff8080'>No interface found in %s</span>", assets_path);
    gtk_box_pack_start(GTK_BOX(page), label_with_markup(markup), FALSE, FALSE, 0);
  }

  g_autofree gchar* started = arguments_text(arguments);
  g_autofree gchar* markup =
      g_markup_printf_escaped("<span foreground='#b0b8c0'>%s</span>", started);
  gtk_box_pack_start(GTK_BOX(page), label_with_markup(markup), FALSE, FALSE, 0);

  gtk_widget_show_all(page);
  // The page is returned with a floating reference, which the container it is added to takes over.
  return page;
}
