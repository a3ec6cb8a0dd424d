/*
 * Turns the COM completion callback into an event that another thread can wait on. The constructor
 * makes the event and the aggregated marshaler, ActivateCompleted sets the event, and the last
 * Release deletes the object along with both.
 */
#include "platform/windows/wasapi_activation_handler.hpp"

namespace zelvo::platform::wasapi {

ActivationHandler::ActivationHandler() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (FAILED(
            CoCreateFreeThreadedMarshaler(static_cast<IActivateAudioInterfaceCompletionHandler*>(this), &marshaler_)))
        marshaler_ = nullptr;
}

ActivationHandler::~ActivationHandler() {
    // This is the inner object's own IUnknown, so releasing it does not touch references_.
    if (marshaler_) marshaler_->Release();
    if (done_) CloseHandle(done_);
}

HRESULT STDMETHODCALLTYPE ActivationHandler::ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) {
    // The outcome is not looked at here; the waiter asks the operation for it.
    SetEvent(done_);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ActivationHandler::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IActivateAudioInterfaceCompletionHandler))) {
        *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (IsEqualIID(riid, __uuidof(IAgileObject))) {
        *object = static_cast<IAgileObject*>(this);
    } else if (IsEqualIID(riid, IID_IMarshal) && marshaler_) {
        // Returns before the AddRef below because the inner QueryInterface has already counted the
        // pointer it hands out.
        return marshaler_->QueryInterface(riid, object);  // the inner object answers for itself
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE ActivationHandler::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE ActivationHandler::Release() {
    // Kept in a local because references_ is gone after the delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

}  // namespace zelvo::platform::wasapi
