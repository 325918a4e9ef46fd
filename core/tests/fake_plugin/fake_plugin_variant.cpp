// The entry layer of the fake plug-in's variants, around the accessor of fake_plugin.cpp: FAKE_HEADER_VERSION
// sets the module header version; FAKE_OMIT_META, FAKE_OMIT_API and FAKE_OMIT_OD leave one exported object out.

#include <memory>

#include "common/export_library.hpp"
#include "common/logger.hpp"
#include "common/plugin_api_meta.hpp"

#ifndef FAKE_HEADER_VERSION
#define FAKE_HEADER_VERSION 2
#endif

namespace crv::test {
// The plug-in's accessor (fake_plugin.cpp).
std::shared_ptr<IHardwareAccessor> makeFakeHardwareAccessor();
}  // namespace crv::test

namespace {
const crv::PluginDescription fakeDescription{cvlog::CORVANE_TEST, crv::LogModule::CorvaneModbus, "FAKE PROTOCOL",
                                             "Fake Bus, Other Fake Bus", "Not implemented yet", FAKE_HEADER_VERSION};
}
extern "C" {
CORVANE_EXPORT std::shared_ptr<crv::IHardwareAccessor> hardwareAccessor = crv::test::makeFakeHardwareAccessor();
#if !defined(FAKE_OMIT_API)
CORVANE_EXPORT crv::PluginApi pluginApi{hardwareAccessor};
#endif
#if !defined(FAKE_OMIT_META)
CORVANE_EXPORT crv::PluginApiMeta pluginMeta{fakeDescription};
#endif
#if !defined(FAKE_OMIT_OD)
CORVANE_EXPORT crv::PluginOd pluginOd{hardwareAccessor};
#endif
}
