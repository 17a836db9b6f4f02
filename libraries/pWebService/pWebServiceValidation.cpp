// The typed readers of the query parameters and the token check of one request.

#include <algorithm>
#include <cctype>

#include "Log.h"
#include "pWebService.h"

namespace {

std::string Upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Keeps the bare pointers, so the connection and request must outlive this object. Nothing is read
// yet: the getters collect errors, and IsAuth and Validate give the verdict.
pWebService::WebValidation::WebValidation(mg_connection* connection, const Request* request, bool checkToken)
    : mConnection(connection), mRequest(request), mCheckToken(checkToken) {}

// Records the error and goes on, so one answer can name several missing parameters. The log line
// shows all errors gathered so far, not just this one.
void pWebService::WebValidation::Required(const std::string& name) {
    AddErrorStr(name + " -  Required value not set");
    logger.Write(Log::METRICS, "%s", mErrors.c_str());
    mValid = false;
}

bool pWebService::WebValidation::GetStr(const std::string& name, std::string& out, const std::string& def,
                                        bool required) {
    bool found = false;
    std::string value = WebServer::GetVar(mRequest, name, found);
    // Presence decides, not content: a value reported as found is taken even if it is empty, and
    // the default is used only when it is absent.
    if (found) {
        out = value;
        return true;
    }
    out = def;
    if (required) Required(name);
    return false;
}

bool pWebService::WebValidation::GetUpperStr(const std::string& name, std::string& out, const std::string& def,
                                             bool required) {
    const bool found = GetStr(name, out, def, required);
    // Runs on the default too, so a default in lower case also comes back in upper case.
    if (!out.empty()) out = Upper(out);
    return found;
}

bool pWebService::WebValidation::GetLowerStr(const std::string& name, std::string& out, const std::string& def,
                                             bool required) {
    const bool found = GetStr(name, out, def, required);
    if (!out.empty()) out = Lower(out);
    return found;
}

// The return value tells whether the parameter was present, not what it said: "YES" gives out =
// true, "2" gives out = false, and both return true.
bool pWebService::WebValidation::GetBool(const std::string& name, bool& out, bool def, bool required) {
    bool found = false;
    const std::string value = Lower(WebServer::GetVar(mRequest, name, found));
    if (found) {
        out = value == "1" || value == "true" || value == "on" || value == "yes";
        return true;
    }
    out = def;
    if (required) Required(name);
    return false;
}

bool pWebService::WebValidation::GetUInt16(const std::string& name, unsigned short& out, unsigned short min,
                                           unsigned short max, unsigned short def, bool required) {
    bool found = false;
    const std::string value = WebServer::GetVar(mRequest, name, found);
    if (!found) {
        out = def;
        if (required) Required(name);
        return false;
    }
    // Leading digits, cut to 16 bits as they come (no overflow however long the text).
    unsigned int number = 0;
    for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // The mask keeps number at 65535 or less, so the next step reaches at most 655359 and
        // fits. Text that starts with no digit leaves 0, and "80abc" gives 80.
        number = (number * 10 + static_cast<unsigned int>(c - '0')) & 0xFFFFu;
    }
    out = static_cast<unsigned short>(number);
    // The bounds are inclusive. On failure out keeps the value that was read, not the default, so
    // callers must heed Validate. A default used above is not checked against the range.
    if (out < min || out > max) {
        AddErrorStr(name + " - Value not between min and max");
        mValid = false;
        return false;
    }
    return true;
}

// Takes the results of earlier getters, so a command can ask for at least one of two optional
// parameters, such as a TCP or another port list. Without required it only combines them.
bool pWebService::WebValidation::CheckOr(bool a, bool b, bool required) {
    if (!a && !b && required) {
        mValid = false;
        AddErrorStr("CheckOr: Required value missing");
    }
    return a || b;
}

bool pWebService::WebValidation::CheckAnd(bool a, bool b, bool required) {
    if (!(a && b) && required) {
        mValid = false;
        AddErrorStr("CheckAnd: Required value missing");
    }
    return a && b;
}

void pWebService::WebValidation::AddErrorStr(const std::string& text) {
    if (mErrors.empty())
        mErrors = text;
    else
        mErrors += "\n" + text;
}

bool pWebService::WebValidation::IsAuth(const Request* request) {
    if (request == nullptr) return false;
    if (!mCheckToken) return true;
    if (WebGuiAuth(mConnection, request)) return true;
    // Replaces the errors gathered so far instead of adding to them, so parameter names do not
    // remain beside the authentication failure.
    mErrors = "Authentication Failure";
    mValid = false;
    logger.Write(Log::METRICS, "pWebService::WebValidation::IsAuth Failure");
    return false;
}

// Leaves out empty on success and for a null request. Otherwise the errors go out as JSON, with
// the command name read again from "m" so the client can match the answer to its request.
bool pWebService::WebValidation::Validate(std::string& out) {
    out.clear();
    if (mRequest == nullptr) return false;
    if (mValid) return true;
    if (!mErrors.empty()) {
        bool found = false;
        const std::string m = WebServer::GetVar(mRequest, "m", found);
        out = "{\r\n\t\"m\": \"VALIDATION_ERROR\",\r\n\t\"ver\": \"2.0\",\r\n\t\"msg\": \"" + m +
              "\",\r\n\t\"error\": \"" + mErrors + "\"\r\n}";
        logger.Write(Log::METRICS, "pWebService::WebValidation::Validate Return false for [%s]", m.c_str());
    }
    return false;
}
