/* The reference the desktop app's launch is measured against: the least a GTK 3 window can be,
 * one label and one button. It writes "window-shown" to the file VANTREL_RUNNER_TRACE names once
 * it has asked GTK to map the window, as the runner's trace does (with the monotonic time in
 * microseconds, " t=N", under VANTREL_RUNNER_TRACE_TIMES=1), and then sets its label (whose
 * accessible description is "State", as the app's state line) to "Disconnected", so that
 * launch_bench.py times both the same way. */
#include <gtk/gtk.h>
#include <stdio.h>

static gboolean show_state(gpointer label) {
    gtk_label_set_text(GTK_LABEL(label), "Disconnected");
    return G_SOURCE_REMOVE;
}

static void activate(GtkApplication* application, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 680, 580);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* label = gtk_label_new(NULL);
    atk_object_set_description(gtk_widget_get_accessible(label), "State");
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_mnemonic("_Connect"), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    const gint64 shown_at = g_get_monotonic_time();
    const char* trace = g_getenv("VANTREL_RUNNER_TRACE");
    if (trace != NULL) {
        FILE* file = fopen(trace, "ae");
        if (file != NULL) {
            if (g_strcmp0(g_getenv("VANTREL_RUNNER_TRACE_TIMES"), "1") == 0) {
                fprintf(file, "window-shown t=%" G_GINT64_FORMAT "\n", shown_at);
            } else {
                fputs("window-shown\n", file);
            }
            fclose(file);
        }
    }
    g_idle_add(show_state, label);
}

int main(int argc, char** argv) {
    GtkApplication* application = gtk_application_new("network.vantrel.reference", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(activate), NULL);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}
