#include "service/hub/reply.hpp"

namespace vantrel {

namespace {

constexpr char LINE_FEED = '\n';

} // namespace

std::string ReplyText::str() const {
    if (!shared_) {
        return own_;
    }
    std::string text;
    text.reserve(shared_->size);
    for (std::size_t i = 0; i < shared_->lines.size(); ++i) {
        if (i > 0) {
            text += LINE_FEED;
        }
        text += *shared_->lines[i];
    }
    return text;
}

std::vector<boost::asio::const_buffer> ReplyText::buffers() const {
    std::vector<boost::asio::const_buffer> buffers;
    if (!shared_) {
        buffers.emplace_back(own_.data(), own_.size());
        return buffers;
    }
    buffers.reserve(2 * shared_->lines.size());
    for (std::size_t i = 0; i < shared_->lines.size(); ++i) {
        if (i > 0) {
            buffers.emplace_back(&LINE_FEED, 1);
        }
        const std::string& line = *shared_->lines[i];
        if (!line.empty()) {
            buffers.emplace_back(line.data(), line.size());
        }
    }
    return buffers;
}

bool ReplyText::equals(std::string_view other) const {
    if (!shared_) {
        return std::string_view(own_) == other;
    }
    if (size() != other.size()) {
        return false;
    }
    const auto& lines = shared_->lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            if (other.front() != LINE_FEED) {
                return false;
            }
            other.remove_prefix(1);
        }
        if (!other.starts_with(*lines[i])) {
            return false;
        }
        other.remove_prefix(lines[i]->size());
    }
    return other.empty();
}

} // namespace vantrel
