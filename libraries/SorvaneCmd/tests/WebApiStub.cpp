/*
 * Drives a Python script in a child process and exchanges plain texts with it. The port is read
 * once at construction, the wanted answers go out as one JSON document, and received requests come
 * back as one JSON object per line, which Last then filters. The daemonreply functions build reply
 * texts that a test can put into a StubReply for Set.
 */
#include "WebApiStub.h"

#include <stdexcept>

#include "TestSupport.h"

WebApiStub::WebApiStub()
{
    mProcess = std::make_unique<testsupport::DoubleProcess>(
        "web API stub", std::string(TAV_TEST_DATA_DIR) + "/web_api_stub.py", std::vector<std::string>{});
    // Text without a leading number makes std::stoi throw; mProcess is then destroyed as the
    // constructor unwinds.
    mPort = std::stoi(mProcess->Read("port"));
}

void WebApiStub::Set(const std::map<std::string, StubReply>& replies) const
{
    cJSON* control = cJSON_CreateObject();
    for (const auto& [m, r] : replies) {
        cJSON* spec = cJSON_AddObjectToObject(control, m.c_str());
        cJSON_AddStringToObject(spec, "body", r.body.c_str());
        cJSON_AddStringToObject(spec, "framing", r.framing.c_str());
        cJSON_AddNumberToObject(spec, "status", r.status);
        cJSON_AddStringToObject(spec, "raw", r.raw.c_str());
        cJSON_AddNumberToObject(spec, "split", r.split);
        cJSON_AddNumberToObject(spec, "delay", r.delay);
        cJSON_AddBoolToObject(spec, "silent", r.silent);
    }
    char* text = cJSON_PrintUnformatted(control);
    mProcess->SetControl(text);
    // The printed text is an allocation of its own beside the tree, so both are released, and only
    // once SetControl has returned.
    cJSON_free(text);
    cJSON_Delete(control);
}

std::vector<StubRequest> WebApiStub::Requests() const
{
    std::vector<StubRequest> requests;
    for (const std::string& line : testsupport::NonEmptyLines(mProcess->Read("requests.jsonl"))) {
        cJSON* json = cJSON_Parse(line.c_str());
        if (json == nullptr)
            continue;
        StubRequest r;
        r.target = cJSON_GetStringValue(cJSON_GetObjectItem(json, "target"));
        r.referer = cJSON_GetStringValue(cJSON_GetObjectItem(json, "referer"));
        const cJSON* param = nullptr;
        cJSON_ArrayForEach(param, cJSON_GetObjectItem(json, "params")) r.params[param->string] = param->valuestring;
        requests.push_back(std::move(r));
        cJSON_Delete(json);
    }
    return requests;
}

StubRequest WebApiStub::Last(const std::string& m) const
{
    StubRequest last;
    // Runs to the end, so with "m" values A, B, A a call for A returns the third request. The
    // reference is not const because operator[] adds an empty "m" where a request has none.
    for (StubRequest& r : Requests())
        if (r.params["m"] == m)
            last = r;
    return last;
}

namespace daemonreply {

std::string NotReady(const std::string& command)
{
    return "{\"m\": \"NOTREADY\",\r\n \"ver\": \"1.0\",\r\n\"error\": \"\",\r\n\"status\": \"Retrieving Personal "
           "Certificates\",\r\n\"mssg\": \"" +
           command + "\" }\r\n";
}

std::string InitiateActivateName()
{
    return "{\n\t\"m\":\t\"INITIATEACTIVATENAME\",\n\t\"platform\":\t\"darwin\",\n\t\"appState\":\t\"RUNNING\",\n\t"
           "\"activateNameState\":\t0\n}";
}

std::string NoActiveVpns()
{
    return "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"No active VPNS\"}\r\n";
}

std::string NoAccess()
{
    return "{\"m\": \"WEBREPLYMSG\",\r\n\"ver\": \"2.0\",\r\n\"error\": \"No Access\"}\r\n";
}

std::string Unauthorized()
{
    // The first blank line ends the header; with no Content-Length the body runs until the
    // connection closes.
    return "HTTP/1.1 401 Unauthorized\r\nContent-type: text/html\r\n\r\n\r\nAccess Denied\r\n";
}

}  // namespace daemonreply
