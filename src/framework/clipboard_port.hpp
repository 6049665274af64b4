#pragma once
// The framework's clipboard as the platform's clipboard port, for the parts below the
// framework that leave text there (dictated text that could not be typed).

#include <memory>
#include <string>

#include "framework/services.hpp"
#include "platform/clipboard.hpp"

namespace tovrel::framework {

class ClipboardPortAdapter final : public platform::ClipboardPort {
  public:
    explicit ClipboardPortAdapter(std::shared_ptr<Clipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}

    std::expected<void, std::string> set_text(std::string_view text) override {
        if (!clipboard_) return std::unexpected("this desktop has no clipboard");
        return clipboard_->write_text(std::string(text));
    }

  private:
    std::shared_ptr<Clipboard> clipboard_;
};

}  // namespace tovrel::framework
