// Symbol visibility of the common library: everything declared with
// PLUGIN_COMMON_API is exported from libplugin-common.so. A build that links
// the common library into the plug-in itself (the Windows DLL, which must
// need nothing but Windows' own DLLs) defines PLUGIN_COMMON_STATIC.
#ifndef NIMBULON_COMMON_EXPORT_H
#define NIMBULON_COMMON_EXPORT_H
#if defined(PLUGIN_COMMON_STATIC)
#  define PLUGIN_COMMON_API
#elif defined(_WIN32)
#  if defined(PLUGIN_COMMON_BUILD)
#    define PLUGIN_COMMON_API __declspec(dllexport)
#  else
#    define PLUGIN_COMMON_API __declspec(dllimport)
#  endif
#else
#  define PLUGIN_COMMON_API __attribute__((visibility("default")))
#endif
#endif
