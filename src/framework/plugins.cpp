/*
 * Holds the framework's plugins, which connect backend services to the application and answer
 * commands from pages. The functions at the end build them; the real work starts in initialize,
 * which fetches a backend service and registers it as managed state under Service<T>, where other
 * code finds it. Plugins with page commands override invoke, which returns true once it has taken
 * a command, even if it rejects it, and false for a name it does not know. Work that may come late
 * holds weak references to the core or service, or its own copies of what it needs.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "framework/framework.hpp"
#include "framework/updater.hpp"

namespace tovrel::framework::plugins {

namespace {

constexpr std::string_view kTarget = "tovrel_framework::plugins";
constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// A plugin whose only job, for now, is to register one backend service as managed state.
template <class T>
class ServicePlugin : public Plugin {
  public:
    using Get = std::shared_ptr<T> (Backend::*)();
    // get is a pointer to the Backend method that yields the service; it is stored here and called
    // in initialize, when there is a backend to ask.
    ServicePlugin(std::string name, Get get) : name_(std::move(name)), get_(get) {}

    std::string name() const override { return name_; }
    std::expected<void, std::string> initialize(AppHandle& app) override {
        auto service = (app.backend().*get_)();
        // A null service stops here, so the managed state does not hold an empty one. The error
        // carries the plugin's name.
        if (!service) return std::unexpected("the backend offers no " + name_ + " service");
        app.manage(Service<T>{std::move(service)});
        return {};
    }

  private:
    std::string name_;
    Get get_;
};

// Plugins whose commands arrive with later work; they take their place in the order now.
class NamedPlugin : public Plugin {
  public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::expected<void, std::string> initialize(AppHandle&) override { return {}; }

  private:
    std::string name_;
};

// A service plugin that hands its settings to the service once it is registered.
template <class T>
class ConfiguredServicePlugin : public ServicePlugin<T> {
  public:
    using Configure = std::function<void(T&)>;
    ConfiguredServicePlugin(std::string name, typename ServicePlugin<T>::Get get,
                            Configure configure)
        : ServicePlugin<T>(std::move(name), get), configure_(std::move(configure)) {}

    std::expected<void, std::string> initialize(AppHandle& app) override {
        // Without a registered service there is no state to fetch below, so the base's error goes
        // back before the settings are applied.
        if (auto ready = ServicePlugin<T>::initialize(app); !ready) return ready;
        configure_(*app.state<Service<T>>());
        return {};
    }

  private:
    Configure configure_;
};

// Notifications as pages ask for them. Permission is the desktop's to give and this program never
// asks, so every permission question is answered "granted".
class NotificationPlugin : public ServicePlugin<Notifications> {
  public:
    NotificationPlugin() : ServicePlugin<Notifications>("notification", &Backend::notifications) {}

    // The permission questions are answered at once. A notification is checked first and then
    // shown from a thread of its own, which gives the answer when the desktop has replied.
    bool invoke(Invoke& call, const std::string& command) override {
        if (command == "is_permission_granted") {
            call.resolver.resolve(true);
        } else if (command == "request_permission" || command == "permission_state") {
            call.resolver.resolve("granted");
        } else if (command == "check_permissions") {
            call.resolver.resolve({{"display", "granted"}});
        } else if (command == "notify" || command == "show") {
            // The options sit under "options", or are the arguments themselves.
            const nlohmann::json& options = call.args.is_object() && call.args.contains("options")
                                                ? call.args["options"]
                                                : call.args;
            // The title must be there and be text; the body may be left out, but a body of another
            // type, null included, is turned away. The reads below rely on this, as get and value
            // throw on a wrong type.
            if (!options.is_object() || !options.contains("title") ||
                !options["title"].is_string() ||
                (options.contains("body") && !options["body"].is_string())) {
                call.resolver.reject("command " + call.command +
                                     ": a notification needs a text title and a text body");
                // A rejected call is still an answered one; false would say that the command is
                // unknown.
                return true;
            }
            // Copies the texts out, because options refers into the call's arguments and the
            // thread may run after this call has returned.
            Notification n{options["title"].get<std::string>(), options.value("body", "")};
            // A copy of the service pointer, which the thread captures to keep the service alive
            // until show has returned.
            auto service = call.app.state<Service<Notifications>>().api;
            // The desktop's notification server may take seconds to answer; the main thread
            // does not wait for it.
            std::thread([service, n = std::move(n), resolver = call.resolver]() mutable {
                // On the detached thread, using only what the lambda captured by value; the copied
                // resolver carries the answer back.
                auto shown = service->show(std::move(n));
                if (shown) {
                    resolver.resolve(nullptr);
                } else {
                    resolver.reject(shown.error());
                }
            }).detach();
        } else {
            return false;
        }
        return true;
    }
};

// The backend's link service, with the application event that carries opened links: the
// program's handler hears of links from the system and from the event alike.
class LinkService : public DeepLinks {
  public:
    explicit LinkService(std::shared_ptr<DeepLinks> backend) : backend_(std::move(backend)) {}

    void register_schemes(std::vector<std::string> schemes) override {
        backend_->register_schemes(std::move(schemes));
    }
    // The handler is kept twice: here for the application event, and in the backend for links from
    // the system. A new handler replaces the one kept here.
    void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = handler;
        }
        // Outside the lock, so that a backend calling the handler right away, and the handler
        // coming back into this object, cannot deadlock on mutex_.
        backend_->on_open_url(std::move(handler));
    }
    std::optional<std::vector<std::string>> current() const override { return backend_->current(); }

    // On the main thread. A payload other than a list of texts is not a set of links.
    void event(const nlohmann::json& payload) {
        // An empty list passes this test and reaches the handler as a list without links.
        if (!payload.is_array() || !std::ranges::all_of(payload, &nlohmann::json::is_string)) {
            return;
        }
        // Copied under the lock and called after it. The handler may then set or release handlers
        // itself, which would deadlock on the non-recursive mutex, and a release in the meantime
        // does not destroy the function being run.
        std::function<void(const std::vector<std::string>&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(payload.get<std::vector<std::string>>());
    }
    // Drops the copy used for events together with whatever it captured; a later event finds no
    // handler and does nothing.
    void release_handlers() {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

  private:
    std::shared_ptr<DeepLinks> backend_;
    std::mutex mutex_;
    std::function<void(const std::vector<std::string>&)> handler_;
};

class DeepLinkPlugin : public Plugin {
  public:
    explicit DeepLinkPlugin(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
    std::string name() const override { return "deep-link"; }

    std::expected<void, std::string> initialize(AppHandle& app) override {
        auto backend = app.backend().deep_links();
        if (!backend) return std::unexpected("the backend offers no deep-link service");
        auto service = std::make_shared<LinkService>(std::move(backend));
        service->register_schemes(schemes_);
        // The listener stays with the application, so it holds the service weakly and does not
        // prolong its life. Once the service is gone, the event is ignored.
        std::weak_ptr<LinkService> weak = service;
        app.listen(std::string(kOpenUrlEvent), [weak](const nlohmann::json& payload) {
            if (auto s = weak.lock()) s->event(payload);
        });
        // The wrapper is registered, not the backend's service, so a handler set through the
        // managed state hears of both sources.
        app.manage(Service<DeepLinks>{service});
        service_ = std::move(service);
        return {};
    }

    void release_handlers() override {
        // Null until initialize has succeeded, so a release before that, or after a failed start,
        // does nothing.
        if (service_) service_->release_handlers();
    }

    bool invoke(Invoke& call, const std::string& command) override {
        if (command != "get_current") return false;
        // Needs a successful initialize, which sets service_. No value is answered as JSON null,
        // which a page can tell from an empty list.
        auto urls = service_->current();
        call.resolver.resolve(urls ? nlohmann::json(*urls) : nlohmann::json());
        return true;
    }

  private:
    std::vector<std::string> schemes_;
    std::shared_ptr<LinkService> service_;
};

class UpdaterPlugin : public Plugin {
  public:
    std::string name() const override { return "updater"; }
    std::expected<void, std::string> initialize(AppHandle& app) override {
        const auto& plugins = app.context().config.plugins;
        // Without an "updater" section the updater is built from a null JSON value, and ready
        // below tells whether it can work with that.
        auto settings = plugins.find("updater");
        auto updater = std::make_shared<Updater>(Updater::from_settings(
            settings == plugins.end() ? nlohmann::ordered_json() : settings->second));
        // The program runs on without updates rather than not at all.
        if (auto ready = updater->ready(); !ready) {
            LOG_ERROR(kTarget, "Updater refuses to run", log::display("error", ready.error()));
        }
        // Registered even when it is not ready, so that code asking for this state still finds it.
        app.manage(Service<Updater>{std::move(updater)});
        return {};
    }
};

class SingleInstancePlugin : public Plugin {
  public:
    SingleInstancePlugin(std::string instance_name, SecondLaunchCallback callback)
        : instance_name_(std::move(instance_name)), callback_(std::move(callback)) {}

    std::string name() const override { return "single-instance"; }

    // Claims the instance name and acts on the outcome. As primary the program goes on and
    // receives later launches through the callback; as secondary it ends here with code 0. If
    // another instance runs but did not take the launch it ends with code 1, and on other errors
    // it goes on alone.
    std::expected<void, std::string> initialize(AppHandle& app) override {
        // Kept in a member so that the channel lives on after initialize, for as long as the
        // plugin does.
        channel_ = app.backend().single_instance();
        if (!channel_) return std::unexpected("the backend offers no single-instance channel");
        // The channel is given this callback to keep for later launches; a weak reference there
        // does not hold the core alive.
        std::weak_ptr<Core> weak = app.core();
        // The callback passes each launch to the main thread, where the program's own callback
        // runs. The core is looked up twice, since it may go away between the arrival of the
        // launch and the moment the main thread gets to it.
        auto role = channel_->claim(instance_name_, [weak, cb = callback_](SecondLaunch launch) {
            auto core = weak.lock();
            if (!core) return;
            (void)AppHandle(core).run_on_main([weak, cb, launch = std::move(launch)]() mutable {
                if (auto c = weak.lock()) {
                    AppHandle handle(c);
                    cb(handle, std::move(launch));
                }
            });
        });
        // Tested before the general failure below, which would also match and let the program run
        // on.
        if (!role && role.error().instance_running) {
            // Running beside the other instance would act on this launch twice; the user hears
            // why nothing happened.
            LOG_ERROR(kTarget, "Another instance is running and did not take this launch; exiting",
                      log::display("error", role.error().message));
            std::fprintf(stderr, "Not started: %s.\n", role.error().message.c_str());
            // _Exit runs no destructors or exit handlers and may leave buffered output unwritten,
            // so all C output streams are flushed first.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        if (!role) {
            // Running without the channel beats not running at all: a later launch then starts
            // a second instance instead of reaching this one.
            LOG_ERROR(kTarget,
                      "Single instance unavailable; later launches will not reach this one",
                      log::display("error", role.error().message));
            return {};
        }
        if (*role == InstanceRole::Secondary) {
            LOG_INFO(kTarget, "Handed this launch to the running instance; exiting");
            std::fflush(nullptr);
            // Code 0, because the launch did reach the program, only in another process.
            std::_Exit(0);
        }
        return {};
    }

  private:
    std::string instance_name_;
    SecondLaunchCallback callback_;
    std::shared_ptr<SingleInstanceChannel> channel_;
};

// Runs only programs named in its scope, and the program names none, so spawn and execute always
// refuse; with nothing ever spawned, stdin_write and kill find no child. open hands on only
// targets that match the default open pattern: mail, telephone and web links.
class ShellPlugin : public Plugin {
  public:
    std::string name() const override { return "shell"; }
    std::expected<void, std::string> initialize(AppHandle&) override { return {}; }

    bool invoke(Invoke& call, const std::string& command) override {
        if (command == "spawn" || command == "execute") {
            auto program = call.arg<std::string>("program");
            // Rejects either way: with the refusal if the argument could be read, else with the
            // error that reading it gave.
            call.resolver.reject(program
                                     ? "program " + *program + " is not allowed by the shell scope"
                                     : program.error());
            return true;
        }
        if (command == "stdin_write" || command == "kill") {
            auto pid = call.arg<std::uint32_t>("pid");
            call.resolver.reject(pid ? "no child process with id " + std::to_string(*pid)
                                     : pid.error());
            return true;
        }
        // Three refusals are possible, each with its own text: an argument that cannot be read, a
        // target outside the pattern, and an error from the backend. The pattern is tested before
        // the backend sees the target.
        if (command == "open") {
            auto target = call.arg<std::string>("path");
            if (!target) {
                call.resolver.reject(target.error());
            } else if (!std::regex_search(*target, open_pattern_)) {
                call.resolver.reject("shell open refuses " + *target +
                                     ": only mailto:, tel:, http and https links may be opened");
            } else {
                auto opened = call.app.backend().open_with_default_handler(*target);
                if (opened) {
                    call.resolver.resolve(nullptr);
                } else {
                    call.resolver.reject(opened.error());
                }
            }
            return true;
        }
        return false;
    }

  private:
    // Compiled once with the plugin, not anew for each open.
    std::regex open_pattern_{std::string(kShellOpenPattern)};
};

}  // namespace

// Like the functions below, this only builds the plugin; the backend is not touched before
// initialize.
std::unique_ptr<Plugin> shell() {
    return std::make_unique<ShellPlugin>();
}
std::unique_ptr<Plugin> updater() {
    return std::make_unique<UpdaterPlugin>();
}
std::unique_ptr<Plugin> dialog() {
    // No further class is needed: the dialogs are reached through the managed Service<Dialogs>.
    return std::make_unique<ServicePlugin<Dialogs>>("dialog", &Backend::dialogs);
}
std::unique_ptr<Plugin> notification() {
    return std::make_unique<NotificationPlugin>();
}
std::unique_ptr<Plugin> global_shortcut() {
    return std::make_unique<ServicePlugin<GlobalShortcuts>>("global-shortcut",
                                                            &Backend::global_shortcuts);
}
std::unique_ptr<Plugin> launch_at_login(std::vector<std::string> args) {
    // The arguments travel inside the closure and are set on the service during initialize, right
    // after it has been registered.
    return std::make_unique<ConfiguredServicePlugin<LaunchAtLogin>>(
        "autostart", &Backend::launch_at_login,
        [args = std::move(args)](LaunchAtLogin& service) { service.set_arguments(args); });
}
std::unique_ptr<Plugin> deep_link(std::vector<std::string> schemes) {
    return std::make_unique<DeepLinkPlugin>(std::move(schemes));
}
// The callback runs on the main thread, once for each launch passed on from another instance while
// the core is alive.
std::unique_ptr<Plugin> single_instance(std::string name, SecondLaunchCallback callback) {
    return std::make_unique<SingleInstancePlugin>(std::move(name), std::move(callback));
}

}  // namespace tovrel::framework::plugins
