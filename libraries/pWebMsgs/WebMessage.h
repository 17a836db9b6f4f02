#pragma once
// The base of the local web API's reply objects: a message of the reply's type (never sent on
// the protocol) with an error text, packed as a JSON object. Reply objects live for one request
// and are used by one thread.
//
// Most replies print an object that begins with "m" (the reply name), "ver" ("2.0") and "error"
// (the error text, empty on success), followed by their own members, with cJSON's formatted
// printer (tabs, one member per line).

#include <string>

#include "BaseMessage.h"
#include "mtype.h"

struct cJSON;
struct mg_connection;

class WebMessage : public BaseMessage {
public:
    explicit WebMessage(mtype::MessageType type);
    WebMessage(const WebMessage& other);
    WebMessage& operator=(const WebMessage& other);
    ~WebMessage() override;

    // Reading a request and writing other forms; the base versions do nothing.
    virtual void UnPackGet(const mg_connection* connection);
    virtual void UnPackJSON(const std::string& json);
    virtual void PackGet(std::string& out);
    // The reply's JSON text; the base leaves out unchanged.
    virtual void PackJSON(std::string& out) const;

    // A new object (owned by the caller) holding "m" = name, "ver" = "2.0" and "error" = the
    // error text, in this order.
    cJSON* CreateBaseJSON(const std::string& name) const;
    // cJSON's formatted print of the object, which is deleted; false (out empty) when printing
    // failed.
    static bool PrintJSON(cJSON* object, std::string& out);

    std::string mError;
};
