#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// One line of the helper log as every reader gets it: immutable, so it is shared, never copied.
using SharedLine = std::shared_ptr<const std::string>;

// Lines that replies send joined by single line feeds. Immutable once made, and shared by every
// reply that sends them; one version of the log shares its lines with the next, so readers of
// many versions still hold each line once.
struct SharedLines {
    std::vector<SharedLine> lines;
    // Of the joined text.
    std::size_t size = 0;
};

// The body of a reply: text of its own, or shared lines that it only refers to.
class ReplyText {
public:
    ReplyText() = default;
    ReplyText(std::string text) : own_(std::move(text)) {}
    explicit ReplyText(std::shared_ptr<const SharedLines> lines) : shared_(std::move(lines)) {}

    ReplyText& operator=(std::string text) {
        own_ = std::move(text);
        shared_.reset();
        return *this;
    }

    std::size_t size() const { return shared_ ? shared_->size : own_.size(); }
    bool empty() const { return size() == 0; }
    void clear() {
        own_.clear();
        shared_.reset();
    }

    // The lines it refers to, if it refers to any.
    const std::shared_ptr<const SharedLines>& shared() const { return shared_; }

    // A copy of the whole text.
    std::string str() const;

    // The text as buffers over the memory that holds it.
    std::vector<boost::asio::const_buffer> buffers() const;

    // Found only for a ReplyText (a hidden friend), so it never takes over a comparison of
    // strings through the implicit conversion.
    friend bool operator==(const ReplyText& text, std::string_view other) { return text.equals(other); }
    friend std::ostream& operator<<(std::ostream& out, const ReplyText& text) { return out << text.str(); }

private:
    bool equals(std::string_view other) const;

    std::string own_;
    std::shared_ptr<const SharedLines> shared_;
};

// A Beast body for ReplyText, written straight from where the text lies.
struct ReplyBody {
    using value_type = ReplyText;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class writer {
    public:
        using const_buffers_type = std::vector<boost::asio::const_buffer>;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (done_ || body_.empty()) {
                return boost::none;
            }
            done_ = true;
            return std::make_pair(body_.buffers(), false);
        }

    private:
        const value_type& body_;
        bool done_ = false;
    };
};

// One complete HTTP reply of the API. Its own text is written once and moved, never copied;
// the logs reply refers to the log's shared lines.
using Reply = boost::beast::http::response<ReplyBody>;

} // namespace vantrel
