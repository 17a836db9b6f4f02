/*
 * Turns environment variables and defaults into the configurations of the launcher, the delegate
 * and the updater. Launcher() comes first, because its home and resources path feed the other two.
 * A period that is unset or malformed leaves the default in place.
 */
#include "OlvestaSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "AutoUpdate.h"
#include "DesktopUtils.h"
#include "tav_build_info.h"

std::string OlvestaSettings::UserHome()
{
    const char* home = std::getenv("HOME");
    // An empty or relative HOME is passed over in favour of the user database; "/" is the last
    // resort.
    if (home && *home == '/')
        return home;
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

std::chrono::milliseconds OlvestaSettings::Period(const char* name, std::chrono::milliseconds fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    // The whole value must be a number of 0 or more: "250" is taken, "250ms" and "-1" give the
    // fallback.
    return *end == '\0' && ms >= 0 ? std::chrono::milliseconds(ms) : fallback;
}

UtilsConfig OlvestaSettings::Launcher()
{
    UtilsConfig config;
    config.resourcesPath = UtilsConfig::OwnResourcesPath();
    config.home = UserHome();
    if (const char* runner = std::getenv("OLVESTA_ADMIN_RUNNER"))
        config.adminRunner = {runner};
    config.stopStep = Period("OLVESTA_STOP_STEP_MS", config.stopStep);
    return config;
}

AppDelegateConfig OlvestaSettings::Delegate(const UtilsConfig& launcher)
{
    AppDelegateConfig appConfig;
    appConfig.home = launcher.home;
    // Nothing is put between the two, so resourcesPath has to end in a slash.
    appConfig.clientPath = launcher.resourcesPath + DesktopUtils::kClientName;
    // One variable sets both; without it healthRetry takes healthFirst's default too.
    appConfig.healthFirst = appConfig.healthRetry = Period("OLVESTA_HEALTH_MS", appConfig.healthFirst);
    appConfig.pollFirst = Period("OLVESTA_POLL_FIRST_MS", appConfig.pollFirst);
    appConfig.pollEvery = Period("OLVESTA_POLL_MS", appConfig.pollEvery);
    appConfig.updateFirst = Period("OLVESTA_UPDATE_FIRST_MS", appConfig.updateFirst);
    appConfig.languageAfter = Period("OLVESTA_LANGUAGE_MS", appConfig.languageAfter);
    return appConfig;
}

void OlvestaSettings::InstallUpdater(AppDelegate& app, Utils& utils, UtilsHost& host, const UtilsConfig& launcher)
{
    AutoUpdateConfig config;
    config.home = launcher.home;
    config.bundlePath = launcher.resourcesPath;
    config.ownVersion = TAV_VERSION_TEXT;
    config.arm64 = DesktopUtils::isArm64();
    config.utils = &utils;
    config.host = &host;
    const std::string home = launcher.home;
    config.cleanDownloadCache = [home] { DesktopUtils::clearDownloadCache(home); };
    AutoUpdate::Configure(std::move(config));
    // Static, because the delegate is given its address and this function returns.
    static AutoUpdateChecker checker;
    app.SetUpdateChecker(&checker);
}
