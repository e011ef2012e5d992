"""Names and short descriptions of the quantities of the tavrin03_b example, by role."""

STATES = [
    ("transcript1", "transcript 1: activated by the nuclear activator and by light"),
    ("transcript2", "transcript 2: activated by the nuclear activator"),
    ("transcript3", "transcript 3: repressed by the nuclear protein 4"),
    ("protein1", "protein of transcript 1"),
    ("protein2", "protein of transcript 2"),
    ("protein1_modified", "modified form of protein 1"),
    ("protein2_modified", "modified form of protein 2"),
    ("complex", "complex of proteins 1 and 2"),
    ("complex_nuclear", "nuclear form of the complex"),
    ("complex_modified", "modified form of the complex"),
    ("complex_nuclear_modified", "modified form of the nuclear complex"),
    ("protein3", "protein of transcript 3"),
    ("protein3_modified", "modified form of protein 3"),
    ("activator", "nuclear activator of transcripts 1 2 and 4"),
    ("activator_modified", "modified form of the activator"),
    ("activator_bound", "activator bound to the nuclear complex"),
    ("transcript4", "transcript 4: activated by the nuclear activator"),
    ("protein4", "protein of transcript 4"),
    ("protein4_nuclear", "nuclear form of protein 4: repressor of transcript 3"),
    ("constitutive1", "constitutive transcript feeding protein 1"),
    ("constitutive2", "constitutive transcript feeding protein 2"),
    ("constitutive3", "constitutive transcript feeding protein 3"),
    ("constitutive4", "constitutive transcript feeding protein 4"),
]


def _removal(prefix, what):
    return [
        (f"{prefix}_sat_removal_max", f"maximal saturable removal rate of {what}"),
        (f"{prefix}_sat_removal_const", f"half-saturation level of the removal of {what}"),
        (f"{prefix}_removal_rate", f"linear removal rate of {what}"),
    ]


def _conversion(prefix, what):
    return [
        (f"{prefix}_modification_max", f"maximal rate of modification of {what}"),
        (f"{prefix}_modification_const", f"half-saturation level of the modification of {what}"),
        (f"{prefix}_demodification_max", f"maximal rate of return of modified {what}"),
        (f"{prefix}_demodification_const", f"half-saturation level of the return of modified {what}"),
    ]


PARAMETERS = (
    [("transcript1_max_rate", "maximal transcription rate of transcript 1 in darkness (doubled by light level 1)"),
     ("transcript1_activation_const", "activator level of half-maximal transcription of transcript 1"),
     ("transcript1_hill", "Hill exponent of the activation of transcript 1")]
    + _removal("transcript1", "transcripts 1 and constitutive 1")
    + [("transcript2_max_rate", "maximal transcription rate of transcript 2"),
       ("transcript2_activation_const", "activator level of half-maximal transcription of transcript 2"),
       ("transcript2_hill", "Hill exponent of the activation of transcript 2")]
    + _removal("transcript2", "transcripts 2 and constitutive 2")
    + [("transcript3_max_rate", "maximal transcription rate of transcript 3"),
       ("transcript3_repression_const", "repressor level of half-maximal transcription of transcript 3"),
       ("transcript3_hill", "Hill exponent of the repression of transcript 3")]
    + _removal("transcript3", "transcripts 3 and constitutive 3")
    + [("protein1_translation_rate", "translation rate of protein 1 from transcript 1")]
    + _conversion("protein1", "protein 1")
    + [("complex_dissociation_rate", "dissociation rate of the complex into proteins 1 and 2"),
       ("complex_association_rate", "association rate of proteins 1 and 2"),
       ("protein1_removal_rate", "linear removal rate of protein 1"),
       ("protein2_translation_rate", "translation rate of protein 2 from transcript 2")]
    + _conversion("protein2", "protein 2")
    + [("protein2_removal_rate", "linear removal rate of protein 2")]
    + _removal("protein1_modified", "modified protein 1")
    + _removal("protein2_modified", "modified protein 2")
    + [("complex_modification_max", "maximal rate of modification of the complex"),
       ("complex_modification_const", "half-saturation level of the modification of the complex"),
       ("complex_demodification_max", "maximal rate of return of the modified complex"),
       ("complex_demodification_const", "half-saturation level of the return of the modified complex"),
       ("complex_export_rate", "rate of transfer of the nuclear complex to the cytoplasm"),
       ("complex_import_rate", "rate of transfer of the complex into the nucleus"),
       ("complex_removal_rate", "linear removal rate of the complex"),
       ("complex_nuclear_modification_max", "maximal rate of modification of the nuclear complex"),
       ("complex_nuclear_modification_const", "half-saturation level of the modification of the nuclear complex"),
       ("complex_nuclear_demodification_max", "maximal rate of return of the modified nuclear complex"),
       ("complex_nuclear_demodification_const", "half-saturation level of the return of the modified nuclear complex"),
       ("activator_binding_rate", "association rate of the activator with the nuclear complex"),
       ("activator_release_rate", "dissociation rate of the bound activator"),
       ("complex_nuclear_removal_rate", "linear removal rate of the nuclear complex")]
    + _removal("complex_modified", "the modified complex")
    + _removal("complex_nuclear_modified", "the modified nuclear complex")
    + [("protein3_translation_rate", "translation rate of protein 3 from transcript 3")]
    + [("protein3_modification_max", "maximal rate of modification of protein 3"),
       ("protein3_modification_const", "half-saturation level of the modification of protein 3"),
       ("protein3_demodification_max", "maximal rate of return of modified protein 3"),
       ("protein3_demodification_const", "half-saturation level of the return of modified protein 3"),
       ("activator_import_rate", "rate of transfer of protein 3 into the nuclear activator pool"),
       ("activator_export_rate", "rate of transfer of the activator back to protein 3"),
       ("protein3_removal_rate", "linear removal rate of protein 3")]
    + _removal("protein3_modified", "modified protein 3")
    + [("activator_modification_max", "maximal rate of modification of the activator"),
       ("activator_modification_const", "half-saturation level of the modification of the activator"),
       ("activator_demodification_max", "maximal rate of return of the modified activator"),
       ("activator_demodification_const", "half-saturation level of the return of the modified activator"),
       ("activator_removal_rate", "linear removal rate of the activator")]
    + _removal("activator_modified", "the modified activator")
    + _removal("activator_bound", "the bound activator")
    + [("transcript4_max_rate", "maximal transcription rate of transcript 4"),
       ("transcript4_activation_const", "activator level of half-maximal transcription of transcript 4"),
       ("transcript4_hill", "Hill exponent of the activation of transcript 4")]
    + _removal("transcript4", "transcripts 4 and constitutive 4")
    + [("protein4_translation_rate", "translation rate of protein 4 from transcript 4"),
       ("protein4_import_rate", "rate of transfer of protein 4 into the nucleus"),
       ("protein4_export_rate", "rate of transfer of nuclear protein 4 to the cytoplasm")]
    + _removal("protein4", "protein 4")
    + _removal("protein4_nuclear", "nuclear protein 4")
    + [(f"constitutive{i}_source", f"constant production rate of constitutive transcript {i}") for i in range(1, 5)]
    + [(f"constitutive{i}_translation_rate", f"translation rate of protein {i} from constitutive transcript {i}")
       for i in range(1, 5)]
)

# Environment names: the roles of the light schedule, the run length and the perturbation.
ENVIRONMENT = [
    "cycle_period",
    "cycle_light_length",
    "cycle_phase",
    "cycling_end",
    "constant_light_length",
    "light_level",
    "constant_light_factor",
    "pulse_start",
    "pulse_end",
    "pulse_level",
    "final_dark_length",
    "perturbed_parameter",
    "perturbation_factor",
    "perturbation_start",
    "perturbation_end",
]


def _state_outputs():
    return [(n, d) for n, d in STATES[:19]]


OUTPUTS = (
    _state_outputs()
    + [("transcript1_production", "light-scaled transcription of transcript 1"),
       ("transcript1_removal", "removal of transcript 1"),
       ("transcript2_production", "transcription of transcript 2"),
       ("transcript2_removal", "removal of transcript 2"),
       ("transcript3_production", "transcription of transcript 3"),
       ("transcript3_removal", "removal of transcript 3"),
       ("transcript4_production", "transcription of transcript 4"),
       ("transcript4_removal", "removal of transcript 4"),
       ("protein1_production", "translation of protein 1 from transcript 1"),
       ("protein1_modification", "net modification of protein 1"),
       ("protein1_modified_removal", "removal of modified protein 1"),
       ("protein2_production", "translation of protein 2 from transcript 2"),
       ("protein2_modification", "net modification of protein 2"),
       ("protein2_modified_removal", "removal of modified protein 2"),
       ("complex_formation", "net association of proteins 1 and 2 into the complex"),
       ("complex_modification", "net modification of the complex"),
       ("complex_modified_removal", "removal of the modified complex"),
       ("complex_import", "net transfer of the complex into the nucleus"),
       ("complex_nuclear_modification", "net modification of the nuclear complex"),
       ("complex_nuclear_modified_removal", "removal of the modified nuclear complex"),
       ("protein3_production", "translation of protein 3 from transcript 3"),
       ("protein3_modification", "net modification of protein 3"),
       ("protein3_modified_removal", "removal of modified protein 3"),
       ("activator_import", "net transfer of protein 3 into the nuclear activator pool"),
       ("activator_modification", "net modification of the activator"),
       ("activator_modified_removal", "removal of the modified activator"),
       ("activator_binding", "net binding of the activator to the nuclear complex"),
       ("activator_bound_removal", "removal of the bound activator"),
       ("protein4_production", "translation of protein 4 from transcript 4"),
       ("protein4_removal", "removal of protein 4"),
       ("protein4_import", "net transfer of protein 4 into the nucleus"),
       ("protein4_nuclear_removal", "removal of nuclear protein 4")]
    + [item for i, p in ((1, 4), (2, 5), (3, 12), (4, 18)) for item in (
        (f"constitutive{i}", f"constitutive transcript {i}"),
        (f"constitutive{i}_source", f"constant production of constitutive transcript {i}"),
        (f"constitutive{i}_removal", f"removal of constitutive transcript {i}"),
        (f"protein{i}_production_constitutive", f"translation of protein {i} from constitutive transcript {i}"))]
)

assert len(STATES) == 23 and len(PARAMETERS) == 103 and len(ENVIRONMENT) == 15 and len(OUTPUTS) == 67
for _n, _d in STATES + PARAMETERS + OUTPUTS:
    assert "," not in _n and "," not in _d and "/" not in _n and "\\" not in _n, _n
assert len({n for n, _ in STATES}) == 23
assert len({n for n, _ in PARAMETERS}) == 103
assert len({n for n, _ in OUTPUTS}) == 67
assert len(set(ENVIRONMENT)) == 15
# States, parameters and environment values share one .vals file: no name may mean two of them.
assert not ({n for n, _ in STATES} & {n for n, _ in PARAMETERS})
assert not ({n for n, _ in STATES} & set(ENVIRONMENT))
assert not ({n for n, _ in PARAMETERS} & set(ENVIRONMENT))
