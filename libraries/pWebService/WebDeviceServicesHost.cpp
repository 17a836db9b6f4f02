/*
 * Ties the host's start and stop hooks to the one web service: starting may create it, stopping
 * never does.
 */
#include "WebDeviceServicesHost.h"

#include "pWebService.h"

void WebDeviceServicesHost::Install() {
    static WebDeviceServicesHost* const instance = new WebDeviceServicesHost();
    ClientServicesHost::Set(instance);
}

void WebDeviceServicesHost::StartWebService() { pWebService::GetSingleton(); }

void WebDeviceServicesHost::StopWebService() {
    if (pWebService* service = pWebService::GetExisting()) service->Stop();
}
