// The libudev calls of --watch, resolved from the library on the first call:
// linked, libudev was loaded and relocated at every start of the tool,
// --version and --help among them. Without the library every call answers
// as libudev does when it fails (null, or -1), and the watch says so.
#if defined(UFDK_HAVE_UDEV)
#include <dlfcn.h>
#include <libudev.h>

#include <cstring>

namespace {

// The static runs dlopen once, on the first call, and remembers a failure as well: a null handle
// stays null until the process ends. The library is not closed again, so the function pointers
// kept by the wrappers stay valid.
void* udev_library() {
  // RTLD_LOCAL keeps the library's names out of the global scope, where they would meet the
  // functions of the same names defined below. RTLD_NOW makes an unresolvable symbol fail here
  // rather than in a later call.
  static void* const handle = ::dlopen("libudev.so.1", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// Function is a function type taken from libudev.h with decltype. The result is null both when the
// library is absent and when it lacks this one name, so a missing function fails its own call and
// no other.
template <typename Function>
Function* resolve(const char* name) {
  void* library = udev_library();
  // The null test matters: in glibc a null handle is RTLD_DEFAULT, a search through the whole
  // program, which could find the wrapper itself and make it call itself without end.
  void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
  Function* function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  // Copies the pointer's bytes, because C++ does not guarantee a cast from an object pointer to a
  // function pointer; the assertion above makes sure that the sizes agree.
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

// The real function of that name, found once.
#define UFDK_UDEV(name) static auto* const real = resolve<decltype(::name)>(#name)

}  // namespace

// Like the wrappers after it, this has the name and signature declared in libudev.h, so callers
// use the ordinary API and need not know that the library is loaded late.
struct udev* udev_new(void) {
  // The macro's static belongs to this function, so the name is looked up on the first call and
  // the pointer, or null, is reused afterwards.
  UFDK_UDEV(udev_new);
  return real != nullptr ? real() : nullptr;
}

struct udev* udev_unref(struct udev* u) {
  UFDK_UDEV(udev_unref);
  return real != nullptr ? real(u) : nullptr;
}

struct udev_monitor* udev_monitor_new_from_netlink(struct udev* u, const char* name) {
  UFDK_UDEV(udev_monitor_new_from_netlink);
  return real != nullptr ? real(u, name) : nullptr;
}

struct udev_monitor* udev_monitor_unref(struct udev_monitor* m) {
  UFDK_UDEV(udev_monitor_unref);
  return real != nullptr ? real(m) : nullptr;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor* m, const char* subsystem,
                                                    const char* devtype) {
  UFDK_UDEV(udev_monitor_filter_add_match_subsystem_devtype);
  return real != nullptr ? real(m, subsystem, devtype) : -1;
}

int udev_monitor_enable_receiving(struct udev_monitor* m) {
  UFDK_UDEV(udev_monitor_enable_receiving);
  return real != nullptr ? real(m) : -1;
}

int udev_monitor_get_fd(struct udev_monitor* m) {
  UFDK_UDEV(udev_monitor_get_fd);
  // The fallback of -1 is no valid descriptor, so a caller must test for it before polling.
  return real != nullptr ? real(m) : -1;
}

struct udev_device* udev_monitor_receive_device(struct udev_monitor* m) {
  UFDK_UDEV(udev_monitor_receive_device);
  return real != nullptr ? real(m) : nullptr;
}

struct udev_device* udev_device_unref(struct udev_device* d) {
  UFDK_UDEV(udev_device_unref);
  return real != nullptr ? real(d) : nullptr;
}

const char* udev_device_get_action(struct udev_device* d) {
  UFDK_UDEV(udev_device_get_action);
  return real != nullptr ? real(d) : nullptr;
}

const char* udev_device_get_devnode(struct udev_device* d) {
  UFDK_UDEV(udev_device_get_devnode);
  return real != nullptr ? real(d) : nullptr;
}

const char* udev_device_get_syspath(struct udev_device* d) {
  UFDK_UDEV(udev_device_get_syspath);
  return real != nullptr ? real(d) : nullptr;
}

struct udev_enumerate* udev_enumerate_new(struct udev* u) {
  UFDK_UDEV(udev_enumerate_new);
  return real != nullptr ? real(u) : nullptr;
}

struct udev_enumerate* udev_enumerate_unref(struct udev_enumerate* e) {
  UFDK_UDEV(udev_enumerate_unref);
  return real != nullptr ? real(e) : nullptr;
}

int udev_enumerate_add_match_subsystem(struct udev_enumerate* e, const char* subsystem) {
  UFDK_UDEV(udev_enumerate_add_match_subsystem);
  return real != nullptr ? real(e, subsystem) : -1;
}

int udev_enumerate_add_match_property(struct udev_enumerate* e, const char* property,
                                      const char* value) {
  UFDK_UDEV(udev_enumerate_add_match_property);
  return real != nullptr ? real(e, property, value) : -1;
}

int udev_enumerate_scan_devices(struct udev_enumerate* e) {
  UFDK_UDEV(udev_enumerate_scan_devices);
  return real != nullptr ? real(e) : -1;
}

struct udev_list_entry* udev_enumerate_get_list_entry(struct udev_enumerate* e) {
  UFDK_UDEV(udev_enumerate_get_list_entry);
  // Null also stands for an empty list, so a loop over the entries simply does not run.
  return real != nullptr ? real(e) : nullptr;
}

const char* udev_list_entry_get_name(struct udev_list_entry* entry) {
  UFDK_UDEV(udev_list_entry_get_name);
  return real != nullptr ? real(entry) : nullptr;
}

struct udev_list_entry* udev_list_entry_get_next(struct udev_list_entry* entry) {
  UFDK_UDEV(udev_list_entry_get_next);
  return real != nullptr ? real(entry) : nullptr;
}

struct udev_device* udev_device_new_from_syspath(struct udev* u, const char* syspath) {
  UFDK_UDEV(udev_device_new_from_syspath);
  return real != nullptr ? real(u, syspath) : nullptr;
}

struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* d,
                                                                  const char* subsystem,
                                                                  const char* devtype) {
  UFDK_UDEV(udev_device_get_parent_with_subsystem_devtype);
  // The parent belongs to the child device and carries no reference of its own: callers must not
  // unref it, nor use it after the child is gone.
  return real != nullptr ? real(d, subsystem, devtype) : nullptr;
}

const char* udev_device_get_sysattr_value(struct udev_device* d, const char* sysattr) {
  UFDK_UDEV(udev_device_get_sysattr_value);
  return real != nullptr ? real(d, sysattr) : nullptr;
}

#undef UFDK_UDEV
#endif
