// Why a control that needs the cloud is off, shown beside it before the
// person starts filling anything in.
import { cloudControl, useCloudAvailability, type CloudAvailability } from "./cloud";

export function CloudNote(props: { availability: CloudAvailability; needsSignIn?: boolean; className?: string }) {
  const c = cloudControl(props.availability, props.needsSignIn ?? true);
  if (!c.disabled || !c.title) return null;
  return (
    <p className={props.className ?? "hint warn"} role="note" data-cloud-reason>
      {c.title}
    </p>
  );
}

// The props of a cloud control and the note that says why it is off.
export function useCloudControl(needsSignIn = true): { availability: CloudAvailability; control: { disabled: boolean; title?: string } } {
  const availability = useCloudAvailability();
  return { availability, control: cloudControl(availability, needsSignIn) };
}
