// Entry point of quillsec.dll. OpenSSL is linked in statically, so it cannot
// see threads end on its own; its per-thread state is released here when a
// thread of the host process exits.
#include <windows.h>

#include <openssl/crypto.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_DETACH) OPENSSL_thread_stop();
  return TRUE;
}
