/*
 * Supplies the two ends of packing that the replies share: CreateBaseJSON starts a tree with the
 * envelope and PrintJSON turns it into text and frees it. A derived PackJSON adds its members in
 * between and must not touch the tree afterwards.
 */
#include "WebMessage.h"

#include <cjson/cJSON.h>

WebMessage::WebMessage(mtype::MessageType type) : BaseMessage(type) {}

WebMessage::WebMessage(const WebMessage& other) : BaseMessage(other), mError(other.mError) {}

WebMessage& WebMessage::operator=(const WebMessage& other) {
    if (this != &other) {
        BaseMessage::operator=(other);
        mError = other.mError;
    }
    return *this;
}

WebMessage::~WebMessage() = default;

void WebMessage::UnPackGet(const mg_connection* /*connection*/) {}

void WebMessage::UnPackJSON(const std::string& /*json*/) {}

void WebMessage::PackGet(std::string& /*out*/) {}

void WebMessage::PackJSON(std::string& /*out*/) const {}

cJSON* WebMessage::CreateBaseJSON(const std::string& name) const {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "m", name.c_str());
    cJSON_AddStringToObject(object, "ver", "2.0");
    cJSON_AddStringToObject(object, "error", mError.c_str());
    return object;
}

// Takes ownership of the object whether or not printing succeeds; a null object counts as a failed
// print.
bool WebMessage::PrintJSON(cJSON* object, std::string& out) {
    out.clear();
    char* text = object == nullptr ? nullptr : cJSON_Print(object);
    // The printed text is a separate allocation, so the tree can go before the result is checked,
    // and neither path leaks.
    cJSON_Delete(object);
    if (text == nullptr) return false;
    out = text;
    cJSON_free(text);
    return true;
}
