#include "theme.hpp"

#include <gtk/gtk.h>

namespace vantrel::interface {

namespace {

// Every colour comes from the theme, so that the window is light or dark as a whole; the
// theme's selection colour is its accent. The focus ring of a control is drawn outside it in the
// text colour: against the window it stands out in light and dark, and on a button filled with
// the accent as well as on a plain one.
// The theme's own success green is too faint for text on a light background (2.7:1), so the
// state's green is mixed halfway toward the text colour: about 4.7:1 on light, and lighter, as
// clear, on dark.
constexpr char kStyle[] = R"(
.vantrel-page { background-color: @theme_bg_color; color: @theme_fg_color; }
.vantrel-product { font-size: 18pt; font-weight: bold; }
.vantrel-state { font-size: 16pt; font-weight: bold; }
.vantrel-detail { color: mix(@theme_fg_color, @theme_bg_color, 0.2); }
.vantrel-connected { color: mix(@success_color, @theme_fg_color, 0.55); }
.vantrel-connecting { color: mix(@theme_fg_color, @theme_bg_color, 0.15); }
.vantrel-problem { color: mix(@warning_color, @theme_fg_color, 0.35); }
.vantrel-disconnected { color: @theme_fg_color; }
.vantrel-command { font-family: monospace; background-color: mix(@theme_bg_color, @theme_fg_color, 0.08); padding: 4px; }
.vantrel-log { font-family: monospace; font-size: 9pt; }
.vantrel-page textview:focus {
    outline-color: @theme_selected_bg_color; outline-style: solid; outline-width: 2px;
}
.vantrel-page button:focus, .vantrel-page expander:focus, .vantrel-page expander:focus title,
.vantrel-dialog button:focus, .vantrel-dialog checkbutton:focus, .vantrel-dialog radiobutton:focus,
.vantrel-dialog combobox button:focus {
    outline-color: @theme_fg_color; outline-style: solid; outline-width: 2px; outline-offset: 2px;
}
/* A switch draws no outline of its own (only its slider's faint one): its ring is a shadow. */
.vantrel-dialog switch:focus { box-shadow: 0 0 0 2px @theme_fg_color; }
/* A question's buttons reach the edges of its window, which would cut a ring drawn outside. */
messagedialog.vantrel-dialog .dialog-action-area button:focus { outline-offset: -4px; }
)";

// GNOME keeps the person's light or dark choice here; GTK 3 does not read it by itself.
constexpr char kDesktopSchema[] = "org.gnome.desktop.interface";
constexpr char kColourScheme[] = "color-scheme";

struct Preference {
    GSettings* settings = nullptr;
    // What GTK's own settings said before the desktop's choice was applied, for "no preference".
    gboolean prefer_dark_before = FALSE;
};

void apply_colour_scheme(GSettings* settings, const gchar*, gpointer data) {
    auto* preference = static_cast<Preference*>(data);
    g_autofree gchar* scheme = g_settings_get_string(settings, kColourScheme);
    gboolean prefer_dark = preference->prefer_dark_before;
    if (g_strcmp0(scheme, "prefer-dark") == 0) {
        prefer_dark = TRUE;
    } else if (g_strcmp0(scheme, "prefer-light") == 0) {
        prefer_dark = FALSE;
    }
    // Setting it, even to what it is, makes GTK load and parse the whole theme again: a tenth of
    // a second's worth of the start on a slow machine, for nothing.
    GtkSettings* gtk_settings = gtk_settings_get_default();
    gboolean prefer_dark_now = FALSE;
    g_object_get(gtk_settings, "gtk-application-prefer-dark-theme", &prefer_dark_now, nullptr);
    if (prefer_dark_now != prefer_dark) {
        g_object_set(gtk_settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
    }
}

// A desktop without GNOME's schema (or one too old to have the key) keeps what GTK's settings
// say: a dark theme chosen there, or the preference in its settings.ini, applies as it is.
void follow_colour_scheme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return;
    }
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, kDesktopSchema, TRUE);
    if (schema == nullptr || !g_settings_schema_has_key(schema, kColourScheme)) {
        return;
    }
    // Lives as long as the process, as the style does.
    auto* preference = new Preference;
    preference->settings = g_settings_new_full(schema, nullptr, nullptr);
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preference->prefer_dark_before,
                 nullptr);
    g_signal_connect(preference->settings, "changed::color-scheme", G_CALLBACK(apply_colour_scheme), preference);
    apply_colour_scheme(preference->settings, kColourScheme, preference);
}

} // namespace

void install_theme() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, kStyle, -1, &error)) {
        g_warning("the interface's style sheet does not load: %s", error->message);
        g_clear_error(&error);
    }
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    follow_colour_scheme();
}

} // namespace vantrel::interface
