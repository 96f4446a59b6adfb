#include "app/desktop_window.h"

#if VELTRANO_WEBKITGTK
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <utility>
#endif

namespace veltrano {
namespace {

#if VELTRANO_WEBKITGTK

// WebKitGTK is loaded when a window is to be shown, not linked: a service or
// a run without a display never loads the engine, a machine without the
// library still runs the program, and the threads the engine's libraries
// start as they load come after main has blocked the termination signals
// (a thread started before would take a SIGTERM and end the process on the
// spot). The headers give the functions' types; only their addresses come
// from the library.
struct WebKitGtk {
    decltype(&gtk_init_check) initCheck = nullptr;
    decltype(&gtk_window_new) windowNew = nullptr;
    decltype(&gtk_window_set_title) setTitle = nullptr;
    decltype(&gtk_window_set_default_size) setDefaultSize = nullptr;
    decltype(&gtk_window_set_position) setPosition = nullptr;
    decltype(&gtk_container_add) containerAdd = nullptr;
    decltype(&gtk_widget_show_all) showAll = nullptr;
    decltype(&gtk_widget_grab_focus) grabFocus = nullptr;
    decltype(&gtk_widget_destroy) destroy = nullptr;
    decltype(&gtk_main) main = nullptr;
    decltype(&gtk_main_quit) mainQuit = nullptr;
    decltype(&g_signal_connect_data) signalConnect = nullptr;
    decltype(&g_idle_add) idleAdd = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&webkit_settings_new_with_settings) settingsNew = nullptr;
    decltype(&webkit_web_view_new_with_settings) webViewNew = nullptr;
    decltype(&webkit_web_view_load_uri) loadUri = nullptr;

    // The library's functions, or the reason there are none.
    static Result<WebKitGtk> load() {
        void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr) {
            const char* why = ::dlerror();
            return fail(std::string("WebKitGTK 4.1 could not be loaded (") +
                        (why != nullptr ? why : "unknown reason") + ")");
        }
        WebKitGtk f;
        bool complete = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            complete = complete && fn != nullptr;
        };
        get(f.initCheck, "gtk_init_check");
        get(f.windowNew, "gtk_window_new");
        get(f.setTitle, "gtk_window_set_title");
        get(f.setDefaultSize, "gtk_window_set_default_size");
        get(f.setPosition, "gtk_window_set_position");
        get(f.containerAdd, "gtk_container_add");
        get(f.showAll, "gtk_widget_show_all");
        get(f.grabFocus, "gtk_widget_grab_focus");
        get(f.destroy, "gtk_widget_destroy");
        get(f.main, "gtk_main");
        get(f.mainQuit, "gtk_main_quit");
        get(f.signalConnect, "g_signal_connect_data");
        get(f.idleAdd, "g_idle_add");
        get(f.objectUnref, "g_object_unref");
        get(f.settingsNew, "webkit_settings_new_with_settings");
        get(f.webViewNew, "webkit_web_view_new_with_settings");
        get(f.loadUri, "webkit_web_view_load_uri");
        // The library stays loaded: GTK cannot be unloaded once initialised.
        if (!complete) return fail("the WebKitGTK 4.1 library lacks functions the window needs");
        return f;
    }
};

class WebKitWindow final : public DesktopWindow {
public:
    Result<void> run(const std::string& url) override {
        {
            std::lock_guard lock(mu_);
            if (closeRequested_) return {};
        }
        auto loaded = WebKitGtk::load();
        if (!loaded) return fail(loaded.error());
        const WebKitGtk& f = *loaded;
        if (!f.initCheck(nullptr, nullptr)) {
            return fail(
                "there is no display to open it on (DISPLAY or WAYLAND_DISPLAY is unset, or the "
                "display does not answer)");
        }
        // Plain casts: GTK's checked-cast macros call into a library that is
        // not linked.
        GtkWidget* window = f.windowNew(GTK_WINDOW_TOPLEVEL);
        auto* asWindow = reinterpret_cast<GtkWindow*>(window);
        f.setTitle(asWindow, windowTitle().c_str());
        f.setDefaultSize(asWindow, kWindowWidth, kWindowHeight);
        f.setPosition(asWindow, GTK_WIN_POS_CENTER);

        WebKitSettings* settings = f.settingsNew("enable-developer-extras", FALSE, nullptr);
        GtkWidget* view = f.webViewNew(settings);
        f.objectUnref(settings);
        f.containerAdd(reinterpret_cast<GtkContainer*>(window), view);

        f.signalConnect(window, "destroy", reinterpret_cast<GCallback>(f.mainQuit), nullptr,
                        nullptr, GConnectFlags{});
        // A page that calls window.close() ends the window like the user would.
        f.signalConnect(view, "close", reinterpret_cast<GCallback>(f.destroy), window, nullptr,
                        G_CONNECT_SWAPPED);

        f.loadUri(reinterpret_cast<WebKitWebView*>(view), url.c_str());
        f.showAll(window);
        // The window gives the focus back to the view whenever it is activated.
        f.grabFocus(view);
        {
            std::lock_guard lock(mu_);
            gtk_ = f;
            window_ = window;
            if (closeRequested_) f.idleAdd(closeFromLoop, this);
        }
        f.main();
        std::lock_guard lock(mu_);
        window_ = nullptr;
        return {};
    }

    void close() override {
        std::lock_guard lock(mu_);
        closeRequested_ = true;
        // GTK is the main thread's alone; the loop runs the close for us.
        if (window_ != nullptr) gtk_.idleAdd(closeFromLoop, this);
    }

    WindowNotice missingNotice(const std::string& url, const Error& why) const override {
        return noWindowNotice(url, why.message());
    }

private:
    static gboolean closeFromLoop(gpointer self) {
        auto* me = static_cast<WebKitWindow*>(self);
        GtkWidget* window = nullptr;
        {
            std::lock_guard lock(me->mu_);
            window = std::exchange(me->window_, nullptr);
        }
        if (window != nullptr) me->gtk_.destroy(window);
        return G_SOURCE_REMOVE;
    }

    std::mutex mu_;  // guards gtk_, window_ and closeRequested_
    WebKitGtk gtk_;
    GtkWidget* window_ = nullptr;
    bool closeRequested_ = false;
};

#else

class NoWindow final : public DesktopWindow {
public:
    Result<void> run(const std::string&) override {
        return fail(
            "this build of Veltrano has no desktop window (it was built without WebKitGTK)");
    }
    void close() override {}
    WindowNotice missingNotice(const std::string& url, const Error& why) const override {
        return noWindowNotice(url, why.message());
    }
};

#endif

}  // namespace

std::shared_ptr<DesktopWindow> makeDesktopWindow() {
#if VELTRANO_WEBKITGTK
    return std::make_shared<WebKitWindow>();
#else
    return std::make_shared<NoWindow>();
#endif
}

}  // namespace veltrano
