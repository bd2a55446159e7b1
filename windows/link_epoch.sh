#!/bin/sh
# Runs the link command it is given.  The linker stamps the PE header with
# SOURCE_DATE_EPOCH; where the build sets none the stamp is 0, no time at
# all, so that two builds of the same sources give the same bytes.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0}
export SOURCE_DATE_EPOCH
exec "$@"
