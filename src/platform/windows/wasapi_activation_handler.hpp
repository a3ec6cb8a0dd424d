#pragma once

// Told when ActivateAudioInterfaceAsync is done. The audio service calls it on a thread of its own,
// so it must be agile: it aggregates the free-threaded marshaler (IAgileObject alone is only a marker,
// and COM would otherwise try to marshal the call into the capture thread's apartment).

#include <windows.h>
#include <mmdeviceapi.h>
#include <objidl.h>

#include <atomic>

namespace zelvo::platform::wasapi {

class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
    // Created with one reference; done() is null when the event could not be made.
    ActivationHandler();

    // Signalled (manual reset) once the activation has completed.
    HANDLE done() const { return done_; }
    // False when the free-threaded marshaler could not be made: the handler is then not agile.
    bool agile() const { return marshaler_ != nullptr; }

    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

private:
    ~ActivationHandler();
    HANDLE done_ = nullptr;
    IUnknown* marshaler_ = nullptr;  // the aggregated free-threaded marshaler's own IUnknown
    std::atomic<ULONG> references_{1};
};

}  // namespace zelvo::platform::wasapi
