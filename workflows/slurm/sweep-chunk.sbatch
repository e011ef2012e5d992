#!/bin/bash
#SBATCH --job-name=vessimor-sweep
#SBATCH --cpus-per-task=1
# One array task of workflows/slurm/sweep-array: runs chunk
# OFFSET + SLURM_ARRAY_TASK_ID of the design into its part table.
#   sbatch --array=1-N%M sweep-chunk.sbatch ENV-FILE OFFSET
# ENV-FILE sets DESIGN, BASE, WORK, CHUNKS, VESSIMOR_SWEEP and RUN_ARGS.
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
k=$(($2 + SLURM_ARRAY_TASK_ID))
exec "$VESSIMOR_SWEEP" run "$DESIGN" --base "$BASE" --chunk "$k/$CHUNKS" \
    --out "$WORK/part-$k-of-$CHUNKS.tsv" --threads "${SLURM_CPUS_PER_TASK:-1}" --quiet "${RUN_ARGS[@]}"
