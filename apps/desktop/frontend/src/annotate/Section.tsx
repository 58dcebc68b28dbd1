// An asset's annotation as its caption shows it: the words of its newest
// annotation, and a way to draw a new one.
import type { AssetRecord } from "../bridge";
import { m } from "../messages";
import { annotationSection, openAnnotation, useAnnotationOf } from "./data";

export function AnnotationSection({ asset }: { asset: AssetRecord }) {
  const record = useAnnotationOf(asset.id);
  const section = annotationSection(record.data);
  return (
    <div className="field" data-annotation-section={section ? section.id ?? "" : undefined}>
      <span>{m.annotate.section}</span>
      {section ? <p className="annotation-words">{section.body}</p> : <small className="hint">{m.annotate.none}</small>}
      {record.isError && <small className="error">{record.error.message}</small>}
      <button data-action="annotate" onClick={() => openAnnotation(asset)}>{m.annotate.open}</button>
    </div>
  );
}
