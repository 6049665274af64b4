/*
 * Plays a script of key events, clock advances and source losses to the newest installed hook. The
 * port's methods append steps under one mutex and signal `changed`; a hook's `run` waits for that,
 * takes one step at a time and calls the handler with the mutex released. Port and hooks share the
 * state, while quit handles only watch it. The waits of tests and loops use the same condition
 * variable, so a change to what their conditions read has to be followed by a notify.
 */
#include "platform/sim/sim_key_hook.hpp"

#include <algorithm>
#include <variant>

namespace tovrel::platform::sim {

namespace {

struct Advance {
    std::chrono::milliseconds duration;
};
struct LoseSource {};
using Step = std::variant<KeyEvent, Advance, LoseSource>;

struct Timer {
    // Id of the hook that armed the timer. Ticking and killing both compare it, so hooks sharing
    // one map leave each other's timers alone.
    std::uint64_t hook = 0;
    std::chrono::milliseconds period{0};
    runtime::SteadyTime due{};
};

}  // namespace

struct SimKeyHookPort::State {
    explicit State(runtime::ManualClock& c) : clock(c) {}

    // Kept by reference, so the clock has to outlive the hooks as well as the port: either one
    // keeps this state alive.
    runtime::ManualClock& clock;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Step> script;
    bool playing = false;  // a hook is between taking a step and finishing it
    std::optional<std::string> refusal;
    std::uint64_t hooks = 0;           // installed so far; the newest one plays
    std::set<std::uint64_t> live;      // installed and not yet destroyed
    std::set<std::uint64_t> quitting;  // quit requested
    std::size_t ended = 0;
    std::uint32_t next_timer = 1;
    std::map<std::uint32_t, Timer> timers;
    std::vector<TimerRecord> history;

    // Ids grow with each install and the set is ordered, so its last element is the newest hook; 0
    // means none, since ids start at 1. The caller holds the mutex.
    std::uint64_t player_locked() const { return live.empty() ? 0 : *live.rbegin(); }
};

namespace {

class SimQuit final : public KeyHookQuit {
  public:
    SimQuit(std::weak_ptr<SimKeyHookPort::State> state, std::uint64_t hook)
        : state_(std::move(state)), hook_(hook) {}
    void quit() override;

  private:
    // Weak, so a handle kept after the port and its hooks are gone makes `quit` do nothing.
    std::weak_ptr<SimKeyHookPort::State> state_;
    std::uint64_t hook_;
};

}  // namespace

class SimKeyHook final : public KeyHook {
  public:
    // `quit_` is built from the member `state_`, as the parameter has been moved from by then.
    // This relies on `state_` and `id_` being declared before `quit_`.
    SimKeyHook(std::shared_ptr<SimKeyHookPort::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id), quit_(std::make_shared<SimQuit>(state_, id)) {}
    ~SimKeyHook() override {
        std::lock_guard lock(state_->mutex);
        state_->live.erase(id_);
        // Wakes an older hook's loop, which may now be the newest and take over the script.
        state_->changed.notify_all();
    }

    std::uint32_t arm_timer(std::chrono::milliseconds period) override {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        const std::uint32_t timer = s.next_timer++;
        const auto now = s.clock.now();
        s.timers[timer] = Timer{id_, period, now + period};
        s.history.push_back({SimKeyHookPort::TimerRecord::Kind::Armed, timer, period, now});
        return timer;
    }

    bool kill_timer(std::uint32_t timer) override {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        auto found = s.timers.find(timer);
        // An unknown, already killed or foreign timer gives false and leaves no record in the
        // history.
        if (found == s.timers.end() || found->second.hook != id_) return false;
        s.history.push_back({SimKeyHookPort::TimerRecord::Kind::Killed, timer, found->second.period,
                             s.clock.now()});
        s.timers.erase(found);
        return true;
    }

    std::shared_ptr<KeyHookQuit> quit_handle() override { return quit_; }

    bool run(KeyHookHandler& handler) override {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.changed.wait(lock, [&] {
                return s.quitting.contains(id_) || (!s.script.empty() && s.player_locked() == id_);
            });
            // Checked before the script, so a quit leaves the unplayed steps in place, and one
            // requested before `run` started ends it at once.
            if (s.quitting.contains(id_)) return finish(lock, true);
            Step step = std::move(s.script.front());
            s.script.pop_front();
            // Set under the same lock as the pop. Otherwise `wait_until_played` could see an empty
            // script and return while the last step is still being handled.
            s.playing = true;
            if (std::holds_alternative<LoseSource>(step)) return finish(lock, false);
            if (const auto* key = std::get_if<KeyEvent>(&step)) {
                // The handler may arm or kill timers, and those calls lock this mutex.
                lock.unlock();
                handler.on_key(*key);
                lock.lock();
            } else {
                play_advance(lock, std::get<Advance>(step).duration, handler);
            }
            s.playing = false;
            s.changed.notify_all();
        }
    }

  private:
    // Ticks the hook's timers in due order up to the end of the step; a tick may arm or kill
    // timers, so the next due one is looked up afresh each time.
    void play_advance(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds duration,
                      KeyHookHandler& handler) {
        auto& s = *state_;
        const auto end = s.clock.now() + duration;
        for (;;) {
            auto next = s.timers.end();
            for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
                // A timer due exactly at `end` still ticks. With a period of 100 ms armed at 0, an
                // advance of 300 ms ticks at 100, 200 and 300, and leaves 400 as the next due
                // time.
                if (it->second.hook != id_ || it->second.due > end) continue;
                // The strict comparison lets the lower id, armed first, win when two timers are
                // due together.
                if (next == s.timers.end() || it->second.due < next->second.due) next = it;
            }
            if (next == s.timers.end()) break;
            const std::uint32_t timer = next->first;
            if (next->second.due > s.clock.now()) s.clock.advance(next->second.due - s.clock.now());
            // Moved on before the handler runs, because the handler may kill this timer and make
            // `next` invalid. The period has to be positive, or the timer would stay due within
            // this step.
            next->second.due += next->second.period;
            lock.unlock();
            handler.on_timer(timer);
            lock.lock();
            // A quit during a tick drops the remaining ticks, yet the clock still moves to `end`
            // below; `run` then sees the request and returns true.
            if (s.quitting.contains(id_)) break;
        }
        if (end > s.clock.now()) s.clock.advance(end - s.clock.now());
    }

    // Ends a loop with the mutex held by the caller, which the unused lock parameter shows. The
    // hook stays in `live` until destroyed, so older hooks do not take over merely because its
    // loop ended.
    bool finish(std::unique_lock<std::mutex>&, bool quit) {
        auto& s = *state_;
        s.playing = false;
        ++s.ended;
        s.changed.notify_all();
        return quit;
    }

    std::shared_ptr<SimKeyHookPort::State> state_;
    std::uint64_t id_;
    std::shared_ptr<SimQuit> quit_;
};

void SimQuit::quit() {
    auto state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->quitting.insert(hook_);
    state->changed.notify_all();
}

SimKeyHookPort::SimKeyHookPort(runtime::ManualClock& clock)
    : state_(std::make_shared<State>(clock)) {}

SimKeyHookPort::~SimKeyHookPort() = default;

std::expected<std::unique_ptr<KeyHook>, std::string> SimKeyHookPort::install() {
    std::lock_guard lock(state_->mutex);
    if (state_->refusal) return std::unexpected(*state_->refusal);
    // Reached only when the install is not refused, so refused attempts use no id and are not
    // counted by `installs`.
    const std::uint64_t id = ++state_->hooks;
    state_->live.insert(id);
    state_->changed.notify_all();
    return std::make_unique<SimKeyHook>(state_, id);
}

void SimKeyHookPort::key(std::uint16_t key, bool down, bool injected) {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(KeyEvent{.key = key, .down = down, .injected = injected});
    state_->changed.notify_all();
}

void SimKeyHookPort::advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(Advance{duration});
    state_->changed.notify_all();
}

void SimKeyHookPort::lose_source() {
    std::lock_guard lock(state_->mutex);
    state_->script.emplace_back(LoseSource{});
    state_->changed.notify_all();
}

void SimKeyHookPort::refuse_install(std::string reason) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(reason);
}

bool SimKeyHookPort::wait_until_played(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // Both parts are needed, as a step leaves the script before it is handled. Steps left behind
    // by an ended loop keep this waiting until another hook plays them or the bound passes.
    return state_->changed.wait_for(lock, bound,
                                    [&] { return state_->script.empty() && !state_->playing; });
}

bool SimKeyHookPort::wait_for_ended_loops(std::size_t count,
                                          std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // `ended` is a running total over the port's hooks, so `count` includes loops that ended
    // before this call.
    return state_->changed.wait_for(lock, bound, [&] { return state_->ended >= count; });
}

std::vector<SimKeyHookPort::TimerRecord> SimKeyHookPort::timer_history() const {
    std::lock_guard lock(state_->mutex);
    return state_->history;
}

std::set<std::uint32_t> SimKeyHookPort::armed_timers() const {
    std::lock_guard lock(state_->mutex);
    std::set<std::uint32_t> out;
    for (const auto& [id, timer] : state_->timers) out.insert(id);
    return out;
}

std::size_t SimKeyHookPort::installs() const {
    std::lock_guard lock(state_->mutex);
    return state_->hooks;
}

std::size_t SimKeyHookPort::ended_loops() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

}  // namespace tovrel::platform::sim
