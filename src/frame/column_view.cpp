#include "host.h"

column_view make_column_view(double *base, int stride, int count)
{
    // R refuses a negative request with an error, so an order below zero is
    // asked for as an empty view: the routines then touch nothing.
    column_view view = transient_array<double *>(count > 0 ? count : 0);
    for (int i = 0; i < count; i++)
        view[i] = base + static_cast<long>(i) * stride;
    return view;
}
