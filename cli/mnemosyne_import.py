"""Mnemosyne's own "Tab-separated text" importer, through its Python API,
for the tests that judge an export by what Mnemosyne makes of it."""
import time


def imported(export, data_dir):
    """The facts Mnemosyne makes of export, as their field dicts in the
    order of the file, and the errors and warnings it shows."""
    from mnemosyne.script import Mnemosyne

    mnemosyne = Mnemosyne(data_dir)
    errors = []
    mnemosyne.main_widget().show_error = errors.append
    # A warning too, such as the one for media files it did not find.
    mnemosyne.main_widget().show_information = errors.append
    started = time.monotonic()
    tsv = next(f for f in mnemosyne.component_manager.all("file_format")
               if type(f).__name__ == "Tsv")
    tsv.do_import(export, "")
    mnemosyne.database().save()
    seconds = time.monotonic() - started
    db = mnemosyne.database()
    facts = {}
    for card_id, fact_id in db.cards(sort_key="_id"):
        if fact_id not in facts:
            facts[fact_id] = dict(db.card(card_id, is_id_internal=True).fact.data)
    mnemosyne.finalise()
    return [facts[k] for k in sorted(facts)], errors, seconds
