// The desktop application Olvesta with its tray icon: the same application as the headless
// Olvesta, shown through GTK 3. The status item is an Ayatana AppIndicator with a GTK menu of the
// status menu's items, notifications go through libnotify, message boxes are GTK dialogs, and
// the main thread runs the GLib main loop (which the command library's waits keep turning).
// SIGUSR1 pops the menu up at the pointer and prints it to the log, as the headless front end
// prints it.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>

#include <memory>

#include "AppDelegate.h"
#include "MyScriptInterface.h"
#include "OlvestaSettings.h"
#include "ScriptSocket.h"
#include "SorvaneLog.h"
#include "Utils.h"

namespace {

class GtkHost : public UtilsHost, public StatusItemHost {
public:
    explicit GtkHost(const std::string& iconDir)
    {
        mIndicator = app_indicator_new("olvesta", StatusItem::kNormalIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(mIndicator, iconDir.c_str());
        app_indicator_set_status(mIndicator, APP_INDICATOR_STATUS_ACTIVE);
        mNotify = notify_init("Olvesta");
    }

    void SetMenuAction(std::function<void(MenuItem::Action)> action) { mAction = std::move(action); }
    void SetTerminationSteps(std::function<void()> steps) { mSteps = std::move(steps); }

    // Any thread: the notification is shown from the main thread.
    void IssueNotification(const std::string& title, const std::string& msg) override
    {
        SorvaneLog("notification: %s: %s", title.c_str(), msg.c_str());
        OnMain([this, title, msg] {
            if (!mNotify)
                return;
            NotifyNotification* n = notify_notification_new(title.c_str(), msg.c_str(), nullptr);
            if (!notify_notification_show(n, nullptr))
                SorvaneLog("notification not shown: no notification service");
            g_object_unref(n);
        });
    }

    void MsgBox(const std::string& msg, const std::string& windowTitle) override
    {
        SorvaneLog("message box: %s: %s", windowTitle.c_str(), msg.c_str());
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                windowTitle.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", msg.c_str());
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
    }

    // Any thread: the GLib default context runs fn on the main thread.
    void ScheduleOnce(std::chrono::milliseconds delay, std::function<void()> fn) override
    {
        auto* call = new std::function<void()>([this, fn = std::move(fn)] {
            if (!mTerminating)
                fn();
        });
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &GtkHost::RunOnce, call,
                           [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    void Terminate() override
    {
        OnMain([this] {
            if (mTerminating)
                return;
            mTerminating = true;
            if (mSteps)
                mSteps();
            gtk_main_quit();
        });
    }

    void StatusItemChanged(const StatusItem& item) override
    {
        GtkWidget* menu = gtk_menu_new();
        for (const MenuItem& m : item.Menu()) {
            GtkWidget* w = m.IsSeparator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.title.c_str());
            if (!m.IsSeparator()) {
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), gdk_unicode_to_keyval(m.key[0]),
                                          static_cast<GdkModifierType>(0));
                g_object_set_data(G_OBJECT(w), "olvesta-action", GINT_TO_POINTER(static_cast<int>(m.action)));
                g_signal_connect(w, "activate", G_CALLBACK(&GtkHost::Activated), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_icon_full(mIndicator, item.Image().c_str(), item.Image().c_str());
        app_indicator_set_menu(mIndicator, GTK_MENU(menu));
        mMenu = GTK_MENU(menu);
        mRendered = item.Render();
    }

    // Shows the menu at the pointer, as a click on the icon does, and prints it to the log.
    void ShowMenu()
    {
        SorvaneLog("status menu:\n%s", mRendered.empty() ? "(none yet)\n" : mRendered.c_str());
        if (!mMenu)
            return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Without a click there is no trigger event for the newer popup calls.
        gtk_menu_popup(mMenu, nullptr, nullptr, nullptr, nullptr, 0, GDK_CURRENT_TIME);
#pragma GCC diagnostic pop
    }

private:
    static gboolean RunOnce(gpointer p)
    {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
    }
    static void Activated(GtkMenuItem* item, gpointer self)
    {
        const auto action = static_cast<MenuItem::Action>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "olvesta-action")));
        auto* host = static_cast<GtkHost*>(self);
        if (host->mAction)
            host->mAction(action);
    }
    void OnMain(std::function<void()> fn) { ScheduleOnceRaw(std::move(fn)); }
    void ScheduleOnceRaw(std::function<void()> fn)
    {
        auto* call = new std::function<void()>(std::move(fn));
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkHost::RunOnce, call, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    AppIndicator* mIndicator = nullptr;
    GtkMenu* mMenu = nullptr;
    std::string mRendered;
    bool mNotify = false;
    bool mTerminating = false;
    std::function<void(MenuItem::Action)> mAction;
    std::function<void()> mSteps;
};

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (!gtk_init_check(&argc, &argv)) {
        SorvaneLog("no display: use the headless Olvesta");
        return 1;
    }
    const UtilsConfig config = OlvestaSettings::Launcher();
    GtkHost host(config.resourcesPath + "olvesta-icons");
    Utils utils(host, config);
    AppDelegate app(host, host, utils, OlvestaSettings::Delegate(config));
    OlvestaSettings::InstallUpdater(app, utils, host, config);
    MyScriptInterface script(app, utils);
    ScriptSocket bridge(host, [&](const ScriptRequest& request) { return script.Perform(request); });
    host.SetMenuAction([&](MenuItem::Action action) { app.PerformMenuAction(action); });
    host.SetTerminationSteps([&] {
        bridge.Stop();
        app.applicationShouldTerminate();
        app.applicationWillTerminate();
    });
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, [](gpointer u) -> gboolean { static_cast<Utils*>(u)->quit(); return G_SOURCE_CONTINUE; }, &utils);
    g_unix_signal_add(SIGUSR1, [](gpointer h) -> gboolean { static_cast<GtkHost*>(h)->ShowMenu(); return G_SOURCE_CONTINUE; }, &host);

    utils.startPlatformService();
    host.ScheduleOnce(std::chrono::milliseconds(0), [&] {
        app.applicationDidFinishLaunching();
        bridge.Start(ScriptSocket::RuntimeDir());
    });
    gtk_main();
    notify_uninit();
    return 0;
}
