/*
 * Turns an exception that nothing else handled into text, and logs that text without letting a
 * second exception out.
 */
#include "service/linux/unexpected_exception.hpp"

#include <system_error>
#include <boost/system/system_error.hpp>

#include "base/system_error.hpp"
#include "service/hub/logs.hpp"

namespace vantrel {

std::string exception_text(std::exception_ptr exception) {
    try {
        // The specific handlers come before std::exception, which would otherwise catch them too;
        // `exception` must not be null.
        std::rethrow_exception(exception);
    } catch (const boost::system::system_error& error) {
        // A number from another category, such as Asio's own, could name an unrelated errno, so
        // what() is used then.
        if (error.code().category() == boost::system::system_category()) {
            return os_error_text(error.code().value());
        }
        return error.what();
    } catch (const std::system_error& error) {
        if (error.code().category() == std::system_category() || error.code().category() == std::generic_category()) {
            return os_error_text(error.code().value());
        }
        return error.what();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void log_unexpected_exception(const char* where, std::exception_ptr exception) noexcept {
    // Building the line can itself throw, and under noexcept that would end the process.
    try {
        log_message(std::string("Helper caught an unexpected exception ") + where + ": " + exception_text(exception),
                    LogPriority::Error);
    } catch (...) {
        // Not even the line could be made; there is nobody left to tell.
    }
}

} // namespace vantrel
