// A small module for the process_and_library how-to: one procedure with a plain name,
// found by CSGetProcAddress after CSLoadLibrary.
extern "C" __attribute__((visibility("default"))) int PluginAnswer() {
  return 42;
}
