/* kvm_dxgi: desktop duplication delivered as packed 24-bit RGB at any requested size.
 *
 * A flat interface of seven entry points with fixed-width arguments, in the manner of
 * TurboJPEG: an opaque session, a close that accepts null, result codes, and a text buffer
 * the caller supplies for the reason of a failure. No exception ever leaves an entry point.
 * The module knows nothing of the caller's frames, options or log.
 *
 * A session duplicates one monitor, or, opened with monitor 0, composes every monitor into
 * one image of the virtual desktop. The caller owns the session from a successful open until
 * kvm_dxgi_close. One thread at a time may use a session; different sessions share nothing.
 *
 * The caller's output buffer may be kept between captures: a caller that passes
 * KVM_DXGI_OUT_KEPT promises that the buffer still holds, untouched, what the previous
 * capture of this session wrote when it returned 1. The module then writes only what changed
 * since (nothing at all when nothing changed), and writes everything whenever it cannot vouch
 * for that (another size, a failed capture in between, a full refresh). A broken promise
 * gives stale pixels, never an access outside the buffer.
 *
 * A caller that passes KVM_DXGI_REPORT_UNCHANGED learns when nothing changed: when the image
 * is the one this session's previous capture delivered (that call answered 1 or 2, at this
 * size), the call answers 2 and writes nothing at all, whatever `out` holds; so the caller
 * may pass any buffer it can spare and keep using the image it already has. Otherwise
 * nothing changes: 1, with the image written.
 *
 * A caller may let the capture wait for a change (KVM_DXGI_WAIT_MS(ms), up to 255 ms): while
 * the duplication has nothing new, the call waits that long for a new frame instead of
 * answering at once. A desktop session waits on its first monitor only.
 *
 * Error text: on a failure that has a reason, the module writes "<reason> (0x%08lx)" with
 * the failure's HRESULT as eight lower-case hexadecimal digits (0 when none), cut to
 * errLen - 1 characters and NUL-terminated; a null buffer or errLen <= 0 receives nothing.
 * Successful calls and failures without a reason leave the buffer as it was: clear it
 * before each call.
 *
 * Environment switches, read when a session is opened, on only at exactly "1":
 *   VIMBRIX_DXGI_FAST_SCALE             nearest sampling instead of bilinear filtering;
 *   VIMBRIX_DXGI_FORCE_SEPARATE_CURSOR  kvm_dxgi_cursor_in_frame always answers 0.
 */
#ifndef KVM_DXGI_H
#define KVM_DXGI_H

#include <stdint.h>

/* Version 4: kvm_dxgi_capture takes flags (KVM_DXGI_OUT_KEPT, and, asked for by flag only,
 * so a caller that does not ask sees no difference: KVM_DXGI_REPORT_UNCHANGED and
 * KVM_DXGI_WAIT_MS). kvm_dxgi_capture_changes came later within the same version: a caller
 * that does not call it sees no difference. */
#define KVM_DXGI_ABI_VERSION 4

/* Flags of kvm_dxgi_capture. */
#define KVM_DXGI_OUT_KEPT 1u /* `out` holds this session's last image: write only changes */
#define KVM_DXGI_REPORT_UNCHANGED 4u /* answer 2 without writing when nothing changed */
/* Wait up to `ms` (0..255) for a new frame when there is none. */
#define KVM_DXGI_WAIT_MS(ms) ((((uint32_t)(ms)) & 0xFFu) << 8)
#define KVM_DXGI_WAIT_MASK 0xFF00u

/* Results of kvm_dxgi_open and kvm_dxgi_capture. */
#define KVM_DXGI_OK 0        /* open: the session is open */
#define KVM_DXGI_FRAME 1     /* capture: an image was written to the output buffer */
#define KVM_DXGI_UNCHANGED 2 /* capture: the previous image is still current; nothing written */
#define KVM_DXGI_NO_IMAGE 0  /* capture: no desktop image exists yet */
#define KVM_DXGI_ERROR (-1)  /* a failure; the session stays usable */
#define KVM_DXGI_REOPEN (-2) /* close the session and open a new one (open: the interactive
                                desktop is not available) */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DxgiSession DxgiSession;

/* A rectangle of the captured image: columns left..right - 1, rows top..bottom - 1. */
typedef struct KvmDxgiRect {
  int32_t left, top, right, bottom;
} KvmDxgiRect;

/* What a capture tells besides the image (kvm_dxgi_capture_changes). */
typedef struct KvmDxgiChanges {
  KvmDxgiRect* rects; /* in: room for `max` rectangles (null when max is 0) */
  int32_t max;        /* in */
  /* Out, on 1 and 2: how many rectangles were written to `rects`, where the image delivered
   * differs from the image the session's previous capture delivered at the same size; every
   * pixel outside them is unchanged (0: nothing changed). -1 when that is not known (the
   * first image, another size, a full refresh, a scaled or turned image, a failure in
   * between) or takes more than `max` rectangles: then take the whole image as changed.
   * -1 on every other result. */
  int32_t count;
  uint32_t waited_ms; /* out: how long the call waited for a new frame (KVM_DXGI_WAIT_MS) */
} KvmDxgiChanges;

/* The interface version: KVM_DXGI_ABI_VERSION. */
int32_t kvm_dxgi_abi_version(void);

/* Opens a session on the monitor with this handle, or on the whole virtual desktop for 0.
 * *session is set to null first and holds the new session on success.
 * Returns 0 opened; -1 error (also for a null `session`); -2 the interactive desktop is not
 * available. */
int32_t kvm_dxgi_open(uint64_t monitor, DxgiSession** session, char* err, int32_t errLen);

/* Captures the desktop into `out` as dstW x dstH pixels, rows top to bottom, 3 bytes each in
 * red, green, blue order. Waits only as KVM_DXGI_WAIT_MS allows. On 1 `out` holds the current
 * image: written whole, or with KVM_DXGI_OUT_KEPT (see above) updated where it changed; when
 * nothing changed the last image is written again, or with KVM_DXGI_OUT_KEPT left as it is.
 * Returns 1 `out` holds the image (on 0, -1 and -2 the buffer's content is unspecified);
 * 2 (only with KVM_DXGI_REPORT_UNCHANGED) the previous image is current and `out` untouched;
 * 0 no desktop image exists yet; -1 error; -2 close and reopen.
 * A null session or buffer, dstW or dstH outside 1..32768, dstW x dstH above 67,108,864,
 * outLen below dstW x dstH x 3 or an unknown flag give -1 without text. */
int32_t kvm_dxgi_capture(DxgiSession* session, uint8_t* out, uint32_t outLen, int32_t dstW,
                         int32_t dstH, uint32_t flags, char* err, int32_t errLen);

/* kvm_dxgi_capture, and with a non-null `changes` what changed and how long the call waited
 * (see KvmDxgiChanges), told with the capture itself. A negative max, or rects null with a
 * positive max, gives -1 without text. */
int32_t kvm_dxgi_capture_changes(DxgiSession* session, uint8_t* out, uint32_t outLen,
                                 int32_t dstW, int32_t dstH, uint32_t flags,
                                 KvmDxgiChanges* changes, char* err, int32_t errLen);

/* Destroys the session and everything it holds; null does nothing. */
void kvm_dxgi_close(DxgiSession* session);

/* 1 when the pointer is drawn into the captured image (the duplication does not report it
 * visible while the system shows it over this session's area), else 0; null gives 0. */
int32_t kvm_dxgi_cursor_in_frame(DxgiSession* session);

#ifdef __cplusplus
}
#endif

#endif /* KVM_DXGI_H */
