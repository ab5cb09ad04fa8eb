// telvarinox-agent-tray: the tray companion on a Linux desktop (AppIndicator on GTK 3).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/file.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/task.h"
#include "tray/linux/icon.h"
#include "tray/tray.h"

using namespace tlx;

namespace {

constexpr auto kDialogZeit = std::chrono::minutes(5);

core::Context g_ctx = core::with_cancel(core::Context());
GtkWidget* g_dialog = nullptr;  // the open modal dialog, main thread only
const std::thread::id g_haupt = std::this_thread::get_id();  // GTK's thread

// Runs fn on GTK's thread and waits for it; gives up when the tray is ending, since the main loop
// may not run any more then.
void im_hauptthread(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_haupt) {
    fn();
    return;
  }
  struct Auftrag {
    std::function<void()> fn;
    std::promise<void> fertig;
  };
  auto a = std::make_shared<Auftrag>();
  a->fn = std::move(fn);
  auto f = a->fertig.get_future();
  auto* halt = new std::shared_ptr<Auftrag>(a);
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* h = static_cast<std::shared_ptr<Auftrag>*>(p);
        (*h)->fn();
        (*h)->fertig.set_value();
        delete h;
        return G_SOURCE_REMOVE;
      },
      halt);
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (g_ctx.done()) return;
  }
}

gint dialog_laufen(GtkWidget* d) {
  g_dialog = d;
  guint zeit = g_timeout_add_seconds(
      static_cast<guint>(std::chrono::seconds(kDialogZeit).count()),
      [](gpointer p) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(p), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      d);
  gint r = gtk_dialog_run(GTK_DIALOG(d));
  if (r != GTK_RESPONSE_CANCEL || g_main_context_find_source_by_id(nullptr, zeit)) g_source_remove(zeit);
  g_dialog = nullptr;
  return r;
}

class GtkOberflaeche : public tray::Oberflaeche {
 public:
  GtkOberflaeche(AppIndicator* ind, tray::Tray*& tray) : ind_(ind), tray_(tray) {}

  void MenuZeigen(const std::vector<tray::Eintrag>& eintraege) override {
    im_hauptthread([&] {
      GtkWidget* menu = gtk_menu_new();
      for (const auto& e : eintraege) {
        GtkWidget* item = e.text.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
        if (!e.tooltip.empty()) gtk_widget_set_tooltip_text(item, e.tooltip.c_str());
        gtk_widget_set_sensitive(item, e.aktiv);
        if (e.aktion != tray::Aktion::keine) {
          g_object_set_data(G_OBJECT(item), "aktion", GINT_TO_POINTER(static_cast<int>(e.aktion)));
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer self) {
                             auto a = static_cast<tray::Aktion>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(i), "aktion")));
                             auto* ui = static_cast<GtkOberflaeche*>(self);
                             if (ui->tray_) ui->tray_->Geklickt(a);
                           }),
                           this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      gtk_widget_show_all(menu);
      app_indicator_set_menu(ind_, GTK_MENU(menu));
    });
  }

  void TooltipSetzen(const std::string& text) override {
    im_hauptthread([&] { app_indicator_set_title(ind_, text.c_str()); });
  }

  std::optional<std::string> PasswortFragen(const core::Context& ctx, const std::string& aufforderung) override {
    std::optional<std::string> pw;
    if (ctx.done()) return pw;
    im_hauptthread([&] {
      GtkWidget* d = gtk_dialog_new_with_buttons("telvarinox Agent", nullptr, GTK_DIALOG_MODAL, "OK", GTK_RESPONSE_OK,
                                                 "Abbrechen", GTK_RESPONSE_CANCEL, nullptr);
      gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
      gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
      gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
      GtkWidget* label = gtk_label_new(aufforderung.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
      GtkWidget* entry = gtk_entry_new();
      gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
      gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_container_set_border_width(GTK_CONTAINER(box), 12);
      gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 6);
      gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 6);
      gtk_widget_show_all(d);
      gtk_widget_grab_focus(entry);
      if (dialog_laufen(d) == GTK_RESPONSE_OK) {
        const char* t = gtk_entry_get_text(GTK_ENTRY(entry));
        if (t && *t) pw = std::string(t);
      }
      // The entry's buffer clears its memory when the text goes.
      gtk_entry_set_text(GTK_ENTRY(entry), "");
      gtk_widget_destroy(d);
    });
    return pw;
  }

  void Meldung(const std::string& titel, const std::string& text) override {
    im_hauptthread([&] {
      GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(d), titel.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
      gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
      dialog_laufen(d);
      gtk_widget_destroy(d);
    });
  }

  void Oeffnen(const std::string& pfad) override {
    // An argv, never a shell: the path is handed over as one argument.
    (void)core::start_detached({.argv = {"xdg-open", pfad}});
  }

 private:
  AppIndicator* ind_;
  tray::Tray*& tray_;
};

// The icon for the indicator, written where this user can: our own picture, no theme's.
std::string icon_ablegen() {
  std::string dir = core::join_path(g_get_user_runtime_dir(), "telvarinox-agent-tray");
  ::mkdir(dir.c_str(), 0700);
  std::string pfad = core::join_path(dir, "telvarinox-agent.svg");
  if (!core::write_file_atomic(pfad, tray::kIconSvg, 0644)) return "dialog-information";
  return pfad;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cerr << "usage: telvarinox-agent-tray (no arguments)\n";
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "tray: keine grafische Sitzung (DISPLAY/WAYLAND_DISPLAY)\n";
    return 1;
  }
  std::string exe = core::executable_path();
  std::string agent_dir = exe.empty() ? "." : core::dir_name(exe);

  AppIndicator* ind = app_indicator_new("telvarinox-agent-tray", icon_ablegen().c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(ind, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean verbunden, gpointer) {
                     std::cerr << (verbunden ? "tray: Symbol beim StatusNotifier-Watcher angemeldet\n"
                                             : "tray: kein StatusNotifier-Watcher -- Ersatzsymbol\n")
                               << std::flush;
                   }),
                   nullptr);

  tray::Tray* tray_ptr = nullptr;
  GtkOberflaeche ui(ind, tray_ptr);
  tray::Tray tray(agent_dir, ui);
  tray_ptr = &tray;
  tray.Bereit();

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      g_ctx.cancel();
      if (g_dialog) gtk_dialog_response(GTK_DIALOG(g_dialog), GTK_RESPONSE_CANCEL);
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  core::Task klicks("tray-klicks", [&] {
    tray.Laufen(g_ctx);
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  std::cerr << "tray: bereit\n" << std::flush;
  gtk_main();
  g_ctx.cancel();
  klicks.join();
  tray_ptr = nullptr;
  g_object_unref(ind);
  std::cerr << "tray: beendet\n" << std::flush;
  return 0;
}
