/*
 * Host services and the per-call column view.
 *
 * All memory comes from the host, R:
 *   R_chk_calloc / R_chk_free  zero-filled memory that lives until the library
 *                              releases it (the fit's arrays, coxfit6a to
 *                              coxfit6c); R_chk_calloc never returns null, it
 *                              ends the host call with an R error instead;
 *   S_alloc                    zero-filled transient memory that the host
 *                              reclaims when the current .C call returns; the
 *                              library never releases it.
 * Unit tests link a book-keeping test host that provides the same three
 * entry points.
 */
#ifndef QEMB_FRAME_HOST_H
#define QEMB_FRAME_HOST_H

#include <R_ext/Memory.h>
#include <R_ext/RS.h>

#include "qemb.h"

/* Persistent, zero-filled array of count elements of type T. */
template <typename T>
inline T *persistent_array(long count)
{
    return static_cast<T *>(R_chk_calloc(static_cast<R_SIZE_T>(count), sizeof(T)));
}

/* Transient, zero-filled array of count elements of type T. */
template <typename T>
inline T *transient_array(long count)
{
    return reinterpret_cast<T *>(S_alloc(count, static_cast<int>(sizeof(T))));
}

/* Releases persistent storage and nulls the pointer it was released through. */
template <typename T>
inline void release(T *&pointer)
{
    R_chk_free(pointer);
    pointer = nullptr;
}

/*
 * make_column_view(base, stride, count): count pointers in host transient
 * storage, pointer i = base + i * stride.  With stride = the number of rows of
 * a column-major matrix, pointer i addresses column i.  For count <= 0 nothing
 * is written and the result must not be dereferenced.  The view owns nothing.
 */
column_view make_column_view(double *base, int stride, int count);

#endif
