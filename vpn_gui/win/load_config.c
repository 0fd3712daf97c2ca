/* The exe's load configuration, read by the Windows loader before any import
 * is resolved: DependentLoadFlags makes it take the exe's imported DLLs
 * (OPENGL32, bcrypt, CRYPT32... which are not "known DLLs") from the system
 * directory only, never from beside the program. The linker keeps the
 * symbol; cmake/set_load_config.py points the PE's load-configuration
 * directory at it after linking. */
#include <stddef.h>
#include <windows.h>

/* This header's structure still calls the field after CSDVersion Reserved1;
 * newer ones name it DependentLoadFlags. */
_Static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 78,
               "DependentLoadFlags is the WORD at offset 78");

/* SecurityCookie stays 0: this C runtime has no __security_cookie. */
__attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
