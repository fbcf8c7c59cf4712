# Under the address sanitizer the shell's code is built without UBSan's vptr check.
# WebKit's JavaScriptCore calls libstdc++'s out-of-line shared_ptr release, and the
# dynamic linker binds that call to the copy the shell exports; the checked copy cannot
# see JavaScriptCore's hidden type information and stops the shell with a false report
# ("invalid vptr" in JSC::VM::~VM) when a page's JavaScript context goes.
if(BKAGENT_SANITIZE)
  add_compile_options(-fno-sanitize=vptr)
endif()
