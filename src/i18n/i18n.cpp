#include "i18n/i18n.hpp"

#include <atomic>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "i18n/messages.hpp"
#include "platform/language.hpp"

namespace pelorin::i18n {
namespace {

std::atomic<int> current{0};  // column of the current language; Japanese until set

const std::unordered_map<std::string_view, const Message*>& index() {
    static const auto* m = [] {
        auto* map = new std::unordered_map<std::string_view, const Message*>();
        for (std::size_t i = 0; i < kMessageCount; ++i) map->emplace(kMessages[i].key, &kMessages[i]);
        return map;
    }();
    return *m;
}

}  // namespace

std::string Lang() { return std::string(kLangs[current.load()]); }

int col(std::string_view lang) {
    for (int i = 0; i < 5; ++i) {
        if (kLangs[i] == lang) return i;
    }
    return 0;
}

bool Valid(std::string_view lang) {
    for (auto l : kLangs) {
        if (l == lang) return true;
    }
    return false;
}

void Set(std::string_view lang) {
    if (Valid(lang)) current.store(col(lang));
}

bool RTL() { return Lang() == "ar"; }

std::string vIn(std::string_view lang, std::string_view key, std::span<const base::Arg> args) {
    auto it = index().find(key);
    if (it == index().end()) return std::string(key);
    std::string_view text = it->second->text[static_cast<std::size_t>(col(lang))];
    if (text.empty()) text = it->second->text[1];
    if (args.empty()) return std::string(text);
    return base::vformat(text, args);
}

std::string fromLocale(std::string_view locale) {
    std::string l = base::lower(locale);
    for (auto code : kLangs) {
        if (l.size() < code.size() || l.compare(0, code.size(), code) != 0) continue;
        if (l.size() == code.size()) return std::string(code);
        char next = l[code.size()];
        if (next == '_' || next == '-' || next == '.') return std::string(code);
    }
    return "en";
}

std::string Detect() { return fromLocale(platform::systemLanguage()); }

std::string tableJSON() {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kMessageCount; ++i) {
        auto& list = j[std::string(kMessages[i].key)] = nlohmann::ordered_json::array();
        for (auto t : kMessages[i].text) list.push_back(std::string(t));
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pelorin::i18n
