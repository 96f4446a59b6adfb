/*
 * Hosts the web UI in a Win32 window through WebView2, reached by loading WebView2Loader.dll at
 * run time and calling the interfaces declared here through their vtable slots. run() loads the
 * loader and its factory, enters a single-threaded COM apartment, and hands over to runWindow(),
 * which creates a hidden, centred window and starts the engine. The engine answers asynchronously
 * through two Completion handlers, first with an environment and then with a controller; only then
 * is the window shown and the URL loaded. close() may come from any thread and reaches the window
 * only as a posted WM_CLOSE under mu_. Any engine failure is stored in failed_, which ends the
 * message loop and becomes run()'s error.
 */
#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/browsers.h"
#include "app/desktop_window.h"
#include "common/sys.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// WebView2 without its SDK: the few interfaces the window uses, declared by
// their published identifiers and vtable order. A slot the window never calls
// keeps its place with a stand-in signature; only the order matters there.

constexpr GUID kIIDUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
// QueryInterface of each Completion compares the engine's request against these, so each must be
// the identifier of the handler interface it is passed as.
constexpr GUID kIIDEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID kIIDControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// {e562e4f0-d7fa-43ac-8d71-c05150499f00}
struct WebViewSettings : IUnknown {
    // Only put_AreDevToolsEnabled is called; every slot before it must keep its position, since
    // calls go by vtable index.
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
};

// {76eceacb-0462-4d94-ac83-423a6793775e}
struct WebView : IUnknown {
    // Only get_Settings and Navigate are called; the declaration ends at the last slot used.
    virtual HRESULT STDMETHODCALLTYPE get_Settings(WebViewSettings**) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
};

// {4d00c0d1-9434-4eb6-8078-8697a560334f}
struct WebViewController : IUnknown {
    // The window calls put_Bounds, MoveFocus, Close and get_CoreWebView2; the slots between them
    // hold their places so those four land on the right entries.
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, INT64*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
    // The reason: 0, programmatic.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, INT64*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, INT64*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, INT64*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, INT64*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView**) = 0;
};

// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
struct ControllerCompletedHandler : IUnknown {
    // Receives the outcome of CreateCoreWebView2Controller: a failure code, or the new controller.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, WebViewController*) = 0;
};

// {b96d755e-0319-4e92-a296-23436f46a1fc}
struct WebViewEnvironment : IUnknown {
    // The first slot after IUnknown is the only one declared, and the only one the window calls.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND,
                                                                   ControllerCompletedHandler*) = 0;
};

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
struct EnvironmentCompletedHandler : IUnknown {
    // Receives the outcome of the environment factory: a failure code, or the environment.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, WebViewEnvironment*) = 0;
};

// CreateCoreWebView2EnvironmentWithOptions of WebView2Loader.dll.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                     IUnknown* options,
                                                     EnvironmentCompletedHandler* handler);

// Releases and clears the pointer, so a pointer that was never set, or one released before, is
// passed over; runWindow() relies on this to clean up after a start that failed halfway.
template <class T>
void release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// A completion handler calling back into the window; the engine holds a
// reference until it has called it.
template <class Interface, class Arg>
class Completion final : public Interface {
public:
    using Fn = HRESULT (*)(void* owner, HRESULT, Arg*);
    // refs_ starts at 1, the creator's reference; the creator releases it right after handing the
    // object to the engine, so from then on the engine's own reference alone keeps it alive.
    Completion(const GUID& iid, void* owner, Fn fn) : iid_(iid), owner_(owner), fn_(fn) {}

    // Answers only to its handler interface and to IUnknown, comparing the GUIDs byte for byte;
    // each hit adds a reference the caller must release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (std::memcmp(&riid, &iid_, sizeof(GUID)) == 0 ||
            std::memcmp(&riid, &kIIDUnknown, sizeof(GUID)) == 0) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&refs_); }
    // The last release deletes the object; the count returned is the one left after this release.
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = ::InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    // Forwards to the window's static callback with the owner pointer given at construction.
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* arg) override {
        return fn_(owner_, result, arg);
    }

private:
    GUID iid_;
    void* owner_;
    Fn fn_;
    LONG refs_ = 1;
};

// Registered once per process; a second run finds the class already there, and runWindow() accepts
// that.
constexpr wchar_t kWindowClass[] = L"VeltranoAppWindow";

// Used only in the message for a missing loader; falls back to a fixed name when the executable's
// path cannot be read.
std::string programName() {
    auto exe = executablePath();
    return exe ? exe->filename().string() : std::string("veltrano.exe");
}

class WebView2Window final : public DesktopWindow {
public:
    // A close() that came before run() makes this return success at once, with nothing loaded or
    // shown.
    Result<void> run(const std::string& url) override {
        {
            std::lock_guard lock(mu_);
            if (closeRequested_) return {};
        }
        // From the program's folder or the system's, never the current one.
        HMODULE loader =
            ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (loader == nullptr) {
            const DWORD code = ::GetLastError();
            // A loader that is simply not found gets ErrorKind::unavailable and a plain message;
            // any other load failure keeps its Windows error code.
            if (code == ERROR_MOD_NOT_FOUND) {
                return fail(ErrorKind::unavailable, "WebView2Loader.dll is not beside " +
                                                        programName() +
                                                        " (it comes with the WebView2 SDK)");
            }
            return fail(windowsError("could not load WebView2Loader.dll", code));
        }
        // Through void(*)(), the one function type GCC lets stand for any.
        auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void (*)()>(
            ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
        if (create == nullptr) {
            return fail(
                windowsError("WebView2Loader.dll has no environment factory", ::GetLastError()));
        }
        // CoUninitialize runs only when the initialisation succeeded (S_OK or S_FALSE), so the
        // apartment count stays balanced, and a thread already in another apartment mode is left
        // as it was.
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Kept wide for onController(), which navigates to it once the engine is ready.
        url_ = widen(url);
        auto result = runWindow(create);
        if (SUCCEEDED(com)) ::CoUninitialize();
        return result;
    }

    void close() override {
        std::lock_guard lock(mu_);
        closeRequested_ = true;
        if (hwnd_ != nullptr) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }

    WindowNotice missingNotice(const std::string& url, const Error&) const override {
        return webView2MissingNotice(url);
    }

    std::optional<WindowFallback> fallback() const override {
        return WindowFallback{
            .edgePath = []() -> std::optional<std::string> {
                for (const Browser& b : detectBrowsers()) {
                    if (b.name == "Edge") return b.path;
                }
                return std::nullopt;
            },
            .start = systemProgramStarter(),
            .openBrowser = systemBrowserOpener(),
        };
    }

private:
    // Creates the window, starts the engine and runs the message loop until the window closes or
    // the engine fails; then releases the engine's objects and turns a stored failure into the
    // error.
    Result<void> runWindow(CreateEnvironmentFn create) {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = kWindowClass;
        if (::RegisterClassW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return fail(windowsError("could not register the window class", ::GetLastError()));
        }
        // The client area gets the size; the frame comes on top of it.
        const DWORD style = WS_OVERLAPPEDWINDOW;
        // AdjustWindowRect grows the rectangle by the frame, so the client area itself comes out
        // at kWindowWidth × kWindowHeight.
        RECT frame{0, 0, kWindowWidth, kWindowHeight};
        ::AdjustWindowRect(&frame, style, FALSE);
        const int width = frame.right - frame.left;
        const int height = frame.bottom - frame.top;
        // The whole screen is the fallback if the work area cannot be read.
        RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        // Centres the window in the work area, e.g. a work area 1920 wide and a window 1136 wide
        // give x = 392; a window wider than the work area starts at its left edge instead of
        // off-screen.
        const int x = work.left + std::max(0L, (work.right - work.left - width) / 2);
        const int y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);

        const std::wstring title = widen(windowTitle());
        // Hidden until the web view exists: without the engine nothing shows.
        HWND hwnd = ::CreateWindowExW(0, kWindowClass, title.c_str(), style, x, y, width, height,
                                      nullptr, nullptr, instance, this);
        if (hwnd == nullptr) {
            return fail(windowsError("could not create the window", ::GetLastError()));
        }
        {
            std::lock_guard lock(mu_);
            hwnd_ = hwnd;
            // A close() that arrived after the check in run() but before hwnd_ was set only raised
            // the flag; the WM_CLOSE posted here keeps it from being lost.
            if (closeRequested_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        }

        // Passes the owner as `this`; the handler lives only as long as the engine holds it.
        auto* handler = new Completion<EnvironmentCompletedHandler, WebViewEnvironment>(
            kIIDEnvironmentCompleted, this, onEnvironment);
        // The engine's own default user-data folder.
        HRESULT hr = create(nullptr, nullptr, nullptr, handler);
        handler->Release();
        // A factory that fails at once sets failed_, so the loop below never starts.
        if (FAILED(hr)) failed_ = hr;

        MSG msg;
        // Ends on WM_QUIT (posted at WM_DESTROY), on a GetMessageW error (-1), or once failed_ is
        // set; giveUp() posts WM_NULL so a waiting GetMessageW returns and the condition is
        // checked again.
        while (failed_ == S_OK && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        {
            // Cleared under the lock, so a later close() posts nothing and any callback still to
            // come sees the window as closed.
            std::lock_guard lock(mu_);
            hwnd_ = nullptr;
        }
        // After an engine failure the window still exists; destroying it here posts the WM_QUIT
        // that the loop below removes.
        if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
        // The quit the window's end posted must not reach the message box
        // that may follow: a modal loop ends at once on one.
        MSG quit;
        while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        // Releases in the reverse order of acquisition: view, controller, then environment.
        release(webview_);
        release(controller_);
        release(environment_);
        if (failed_ != S_OK) {
            return fail(windowsError("the WebView2 runtime could not start",
                                     static_cast<unsigned long>(failed_)));
        }
        return {};
    }

    // Step one of the start: stores the environment and asks it for a controller on the window.
    static HRESULT onEnvironment(void* owner, HRESULT result, WebViewEnvironment* env) {
        auto* me = static_cast<WebView2Window*>(owner);
        // The window was closed before the engine answered, so the start ends here without an
        // error.
        if (me->window() == nullptr) return S_OK;  // closed meanwhile
        if (FAILED(result) || env == nullptr) return me->giveUp(FAILED(result) ? result : E_FAIL);
        // The engine's pointer is lent only for this call; AddRef keeps the environment until
        // runWindow() releases it.
        env->AddRef();
        me->environment_ = env;
        auto* handler = new Completion<ControllerCompletedHandler, WebViewController>(
            kIIDControllerCompleted, owner, onController);
        const HRESULT hr = env->CreateCoreWebView2Controller(me->window(), handler);
        handler->Release();
        if (FAILED(hr)) return me->giveUp(hr);
        return S_OK;
    }

    // Step two: takes the controller and its web view, then shows the window, sizes the view,
    // loads the URL and focuses the view.
    static HRESULT onController(void* owner, HRESULT result, WebViewController* controller) {
        auto* me = static_cast<WebView2Window*>(owner);
        HWND hwnd = me->window();
        if (hwnd == nullptr) return S_OK;
        if (FAILED(result) || controller == nullptr) {
            return me->giveUp(FAILED(result) ? result : E_FAIL);
        }
        controller->AddRef();
        me->controller_ = controller;
        // The out-parameter arrives with a reference of its own, released in runWindow().
        if (HRESULT hr = controller->get_CoreWebView2(&me->webview_); FAILED(hr)) {
            return me->giveUp(hr);
        }
        WebViewSettings* settings = nullptr;
        // Settings that cannot be read are not fatal; the view opens with the engine's defaults
        // then.
        if (SUCCEEDED(me->webview_->get_Settings(&settings)) && settings != nullptr) {
            settings->put_AreDevToolsEnabled(FALSE);
            settings->Release();
        }
        ::ShowWindow(hwnd, SW_SHOWNORMAL);
        me->fitToClient();
        me->webview_->Navigate(me->url_.c_str());
        controller->MoveFocus(0);
        return S_OK;
    }

    // Ends the loop with the engine's failure; the window was never shown.
    HRESULT giveUp(HRESULT hr) {
        failed_ = hr;
        ::PostMessageW(window(), WM_NULL, 0, 0);  // wakes GetMessageW
        return S_OK;
    }

    // Read under the lock, because close() reads and the end of runWindow() clears hwnd_.
    HWND window() {
        std::lock_guard lock(mu_);
        return hwnd_;
    }

    // Before the controller exists there is no view to size; a resize at that point is ignored.
    void fitToClient() {
        if (controller_ == nullptr) return;
        RECT client;
        if (HWND hwnd = window(); hwnd != nullptr && ::GetClientRect(hwnd, &client)) {
            controller_->put_Bounds(client);
        }
    }

    // Finds the window object through GWLP_USERDATA, which is set at WM_NCCREATE; messages that
    // come before it find no object and get the default handling.
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* me = reinterpret_cast<WebView2Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (me != nullptr) {
            switch (msg) {
                case WM_SIZE:
                    me->fitToClient();
                    return 0;
                case WM_SETFOCUS:
                    // The web view keeps the focus whenever the window has it.
                    if (me->controller_ != nullptr) me->controller_->MoveFocus(0);
                    return 0;
                // Closes the web view, then posts WM_QUIT, which ends the message loop in
                // runWindow().
                case WM_DESTROY:
                    if (me->controller_ != nullptr) me->controller_->Close();
                    ::PostQuitMessage(0);
                    return 0;
                default:
                    break;
            }
        }
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }

    // The lock protects the two fields that close() touches from other threads.
    std::mutex mu_;  // guards hwnd_ and closeRequested_
    HWND hwnd_ = nullptr;
    bool closeRequested_ = false;
    // The rest belongs to the thread that runs the window.
    std::wstring url_;
    // S_OK while the start is going; any other value ends the message loop and becomes run()'s
    // error.
    HRESULT failed_ = S_OK;
    // Each of these three holds one reference, taken in the callbacks and released at the end of
    // runWindow().
    WebViewEnvironment* environment_ = nullptr;
    WebViewController* controller_ = nullptr;
    WebView* webview_ = nullptr;
};

}  // namespace

// One object per call; run() on it may come at most once.
std::shared_ptr<DesktopWindow> makeDesktopWindow() { return std::make_shared<WebView2Window>(); }

}  // namespace veltrano
