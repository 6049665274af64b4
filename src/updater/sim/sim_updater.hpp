#pragma once
// Scripted adapters of the updater's ports, for tests: the server's answers, the download's
// pieces and the signature check are set in advance; dialogs, prompts and tooltip texts are
// recorded, and prompts wait until the test answers them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "updater/ports.hpp"

namespace tovrel::updater::sim {

class SimUpdaterPort : public UpdaterPort {
  public:
    /// What each step gives. `verify_result` unset means the comment the release must carry.
    struct Script {
        std::expected<void, std::string> open_result;
        std::expected<std::optional<Release>, std::string> release = std::optional<Release>{};
        std::vector<std::uint64_t> pieces;
        std::optional<std::uint64_t> total;
        std::optional<std::string> download_error;
        std::optional<std::expected<std::string, std::string>> verify_result;
        std::expected<void, std::string> install_result;
        /// The step ("open", "fetch", "download", "verify", "install") that throws.
        std::optional<std::string> throw_at;
    };

    SimUpdaterPort() = default;
    explicit SimUpdaterPort(Script script) : script_(std::move(script)) {}

    std::expected<void, std::string> open() override;
    std::expected<std::optional<Release>, std::string> fetch_release() override;
    std::expected<std::unique_ptr<Package>, std::string> download(
        const Release& release, const PieceCallback& on_piece) override;
    std::expected<std::string, std::string> verify(const Release& release,
                                                   const Package& package) override;
    std::expected<void, std::string> install(const Release& release, Package& package) override;

    void set_script(Script script);
    /// The steps taken so far, in order.
    std::vector<std::string> calls() const;

  private:
    void step(const std::string& name);

    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::string> calls_;
};

class SimUiPort : public UiPort {
  public:
    struct Message {
        std::string title;
        std::string text;
        DialogKind kind;
    };

    void show_message(std::string title, std::string text, DialogKind kind) override;
    std::future<std::optional<bool>> prompt(Prompt prompt) override;
    void set_progress_text(std::string text) override;

    std::vector<Message> messages() const;
    std::vector<Prompt> prompts() const;
    std::vector<std::string> progress_texts() const;
    /// Answers the oldest open prompt; false when none is open.
    bool answer(std::optional<bool> accepted);
    /// Drops the oldest open prompt without an answer, as a dialog torn down with its window.
    bool abandon();
    /// Waits (in real time, at most `limit`) until `count` prompts have been asked in all.
    bool wait_for_prompts(std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Answers every prompt as it is asked, from now on.
    void answer_all(std::optional<bool> accepted);

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Message> messages_;
    std::vector<Prompt> prompts_;
    std::vector<std::string> progress_;
    std::deque<std::promise<std::optional<bool>>> open_;
    std::optional<std::optional<bool>> auto_answer_;
};

}  // namespace tovrel::updater::sim
