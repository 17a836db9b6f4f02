/*
 * Turns one JSON record into a link's text properties, reading each member by its exact,
 * case-sensitive key through the JsonValue helpers.
 */
#include "ConnectionDetails.h"

#include "JsonValue.h"

// The key "uptime" fills upTime and "roundtrip" fills roundTrip. A flag given as a non-zero number
// also reads as "YES".
ConnectionDetails::ConnectionDetails(const cJSON* dictionary)
    : name(JsonValue::Text(dictionary, "name")),
      connection(JsonValue::Text(dictionary, "connection")),
      connectedAs(JsonValue::Text(dictionary, "connectedAs")),
      upTime(JsonValue::Text(dictionary, "uptime")),
      roundTrip(JsonValue::Text(dictionary, "roundtrip")),
      tcpReceived(JsonValue::Text(dictionary, "tcpReceived")),
      tcpSent(JsonValue::Text(dictionary, "tcpSent")),
      udpReceived(JsonValue::Text(dictionary, "udpReceived")),
      udpSent(JsonValue::Text(dictionary, "udpSent")),
      relay(JsonValue::Boolean(dictionary, "relay") ? "YES" : "NO"),
      udpDirect(JsonValue::Boolean(dictionary, "udpDirect") ? "YES" : "NO"),
      udpAddress(JsonValue::Text(dictionary, "udpAddress"))
{
}
