// Entry point of quillsec.dll. OpenSSL is linked in statically, so it cannot
// see threads end on its own; its per-thread state is released here when a
// thread of the host process exits. When the DLL is unloaded while the
// process goes on (FreeLibrary), the library's kept per-thread state of every
// thread is released first, so that no thread that ends later calls into the
// unloaded code.
#include <windows.h>

#include <openssl/crypto.h>

#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_THREAD_DETACH) OPENSSL_thread_stop();
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
    quillsec::platform::thread_state_release_all();
  return TRUE;
}
